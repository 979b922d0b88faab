#pragma once
// A bridged item: one Tav name (service, command or one half of an RPC)
// bound to an ordered list of DP elements.
//
// Thread contract: every field and member is used under the Tav lock. The
// platform side (set-up, value deliveries, periodic work, deletion) runs on
// the main thread and takes the lock; the Tav library calls infoHandler,
// commandHandler and timerHandler on its dispatcher thread with the lock held.
// Set-up and destruction make platform calls and so run on the main thread.
//
// Ownership: the item owns its Tav object (info, service or command), its
// element slots with their DPElem and queues, and its texts. It does not own
// `owner` or `rpcPartner`; both items of an RPC pair are deleted together by
// their registry entry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dpaccess/DP.hxx"
#include "items/ElementSlot.hxx"
#include "items/ItemOwner.hxx"
#include "platform/Tav.hxx"

// What an item did since set-up, for diagnostics (the bridge's own service
// and whoever reads it). Kept under the Tav lock like every other field.
// What a client service's no-link buffer holds when its entry names no
// default text: a delivery of exactly these bytes (the zero included) marks
// the elements invalid instead of being decoded as a value.
inline constexpr char kNoLinkMarker[] = "__TAV_NO_LINK__";

struct ItemCounters {
  std::uint64_t updates = 0;     // Tav deliveries taken in, or publishes and sends made
  std::uint64_t writes = 0;      // values written into DP elements
  std::uint64_t drops = 0;       // values dropped over a queue bound
  std::uint64_t typeErrors = 0;  // Tav data that did not fit an element's type
  std::int64_t lastUpdate = 0;   // seconds since 1970 of the latest update, 0 for none
  // A client service's link lost after data had come and then back: what its
  // server published in between never reached the bridge and is not counted
  // in `drops` (the library reports the lost server link once).
  std::uint64_t relinks = 0;
  std::int64_t lastLossMs = 0;  // epoch milliseconds of the latest such loss, 0 for none
  // Server commands and RPC requests the access file (TAV_ACCESS_FILE) does
  // not allow their sender: never written into a DP.
  std::uint64_t refused = 0;
};

// Bit 1: a command; bit 2: the server side.
enum ItemKind : std::int32_t {
  ITEM_CLIENT_SERVICE = 0,
  ITEM_CLIENT_COMMAND = 1,
  ITEM_SERVER_SERVICE = 2,
  ITEM_SERVER_COMMAND = 3,
};

class TavObject : public DP, public TavClient, public TavCommandHandler, public TavTimer {
 public:
  // Resolves dpText as the item's DP (dpName "" when it names no single DP);
  // connects nothing. manager may be null only where no platform call is
  // made. The bridge manager is both manager and owner; without an owner (a
  // tool or a test that drives the item itself) the item queues no pending
  // work and counts as active and receiving.
  TavObject(const char* dpText, DPManager* manager, ItemOwner* owner, std::int32_t kind);
  // Disconnects the elements of kinds 1 and 2, ends the Tav object (which
  // withdraws the service/command/subscription) and frees everything owned.
  // Main thread, with the Tav lock held by the caller (as deleteEntry does)
  // once the item's Tav object or timer is live: the library calls the
  // item's handlers on its own thread, and only the lock keeps them out
  // from the first to the last step of the destruction.
  ~TavObject() override;
  TavObject(const TavObject&) = delete;
  TavObject& operator=(const TavObject&) = delete;

  // Common set-up: names, element count, type codes, one slot with its DPElem
  // per element. names holds `count` zero-ended names back to back in
  // namesSize bytes; a name missing from it is taken as "".
  void setupElements(const char* name, std::int32_t count, const char* names,
                     std::int32_t namesSize, const std::int32_t* types);
  // Kind 0: stores the subscription parameters, builds the no-link data and
  // subscribes (receive/Subscription.cxx). Returns 1.
  std::int32_t setupClientService(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  std::int32_t updateTimeValue, std::int32_t stampModeValue,
                                  const char* defaultText, std::int32_t deliverValue);
  // Kind 1: format (null/empty: none), send option (-1: file mode), connects
  // every element. Returns 1.
  std::int32_t setupClientCommand(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  std::int32_t sendOption, const char* formatText);
  // Kind 2: format, connects every element; the TavService is created by the
  // first publish. Returns 1.
  std::int32_t setupServerService(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  const char* formatText);
  // Kind 3: format; creates the TavCommand on this process's server with this
  // item as handler. Elements are not connected. Returns 1.
  std::int32_t setupServerCommand(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  const char* formatText);

  // The item's format text into out (replaced); true when it holds a variable
  // (count-less) item.
  bool buildFormat(std::string& out) const;

  // Publishes, sends or writes the stored values, by kind. 1 when no stored
  // value is left, 0 when the item must be called again. Under the Tav lock,
  // main thread.
  std::int32_t publishPending();
  // Writes the quality and validity attributes of the elements (received
  // data) that attributesPending names. Returns 1. Under the Tav lock, main
  // thread.
  std::int32_t writeQualityAttributes();

  // Receiving side (receive/). Every delivery of the subscription: validity,
  // quality, source time and the decode into the element queues. Tav
  // dispatcher thread, Tav lock held.
  void infoHandler() override;
  // Decodes one element from `remaining` bytes at data by the format cursor
  // (null: none) into the slot's queue; returns the bytes it used.
  std::int32_t decodeElement(std::int32_t type, const char* name, const std::uint8_t* data,
                             std::int32_t remaining, const char*& cursor, ElementSlot& slot,
                             bool onlyChanges, bool remember, bool firstElement);
  // Decodes a whole buffer, element by element (onlyChanges also remembers);
  // false when format items were left over (reported for the last element).
  bool decodeBuffer(const std::uint8_t* data, std::int32_t size, const char* formatText,
                    bool onlyChanges);
  // Records validity and quality of a delivery; queues the attribute write
  // when either changed.
  void updateQuality(std::int32_t invalid, std::int32_t quality);
  // Counts the updates a delivery stands in for (see ReceiveHandling.cxx).
  void noteSkipped(int skipped);
  // Follows the link through the deliveries: a loss after data, and data
  // again after such a loss (a relink).
  void noteLink(bool noLink);

  // Sending side value storage (see ElementSlot).
  void storeValue(ElementSlot& slot, const void* value, std::int32_t size, std::int32_t fieldSize);
  void takeNextValue(ElementSlot& slot);
  // Number of publish passes: the largest queuedCount over the elements.
  std::int32_t publishPassCount() const;
  // The publish passes: each pass moves every element's next value into
  // `current` and then calls publishOnce; n values stored for one element
  // give n passes in order, the other elements repeating their latest value.
  // Afterwards every queuedCount is 0. Without stored values nothing runs.
  void runPublishPasses(const std::function<void()>& publishOnce);
  // Lays the elements' current values back to back into `buffer`
  // (bufferSize bytes).
  void assembleBuffer();

  // DP value deliveries of the connected elements: laid out into the slots
  // (sending side); once every element has reported, each delivery asks for
  // a publish or send. Commands take deliveries on the active side only.
  void valueChanged(DPCallback& callback) override;
  // A received value too large for any set message: counted as a drop,
  // reported the first time only (receive/).
  void valueTooLarge(const char* name, std::size_t bytes) override;
  // Lays out one delivered value for the element by its type code and format
  // item (null: the format's first item, or none) and stores it in the slot.
  void encodeElement(std::int32_t typeCode, DPCallback& callback, ElementSlot& slot,
                     std::optional<std::string_view> formatItem, std::int32_t index);
  // Client command: stores the format that the name server gave (not
  // empty). Values stored before it was known were laid out for no format
  // (their widest layout, see unformattedItem); each is laid out again
  // under its element's item, so that it goes out in that item's width.
  void takeFormat(std::string formatText);
  // Text mode: the slot's `current` becomes "<shortName> <value text>" with
  // its zero, zero-filled to the reserved field; only the newest text is kept.
  void encodeElementText(ElementSlot& slot, const std::string& shortName, std::int32_t typeCode,
                         const Variable* value, std::int32_t size);
  // Server command: every command sent to it (the request half of a server
  // RPC queues one from another client while it answers). Tav dispatcher
  // thread, Tav lock held.
  void commandHandler() override;
  // A server command or RPC request the access file refused its sender:
  // counted, logged once per identity (at most kMaxRefusedIdentities).
  void refusedHandler() override;
  static constexpr std::size_t kMaxRefusedIdentities = 64;
  // Decodes one command's data into the elements; for the request half of a
  // server RPC first starts answering the request of client clientId (the
  // answer path hands over the next waiting one through here).
  void receiveCommandData(const void* data, std::int32_t size, std::int32_t clientId);
  // Request half of a server RPC: the caller's time-out, then the grace
  // period or the wait of a caller without time-out, has passed. Tav
  // dispatcher thread, Tav lock held.
  void timerHandler() override;
  // The oldest waiting request, unlinked (rpcRequests must not be empty).
  ValueBuffer takeWaitingRequest();

  std::unique_ptr<TavInfo> info;
  std::unique_ptr<TavService> service;
  std::unique_ptr<TavCommand> command;
  std::list<ValueBuffer> rpcRequests;  // waiting RPC requests, bounded (RpcRequests.hxx)
  std::vector<char> elementNames;      // elementCount zero-ended names back to back
  std::string serviceName;
  std::int32_t kind;
  std::vector<std::int32_t> elementTypes;
  SlotArray elements;
  std::int32_t elementCount = 0;
  std::int32_t updateTime = -1;
  std::int32_t stampMode = -1;
  std::vector<std::uint8_t> noLinkBuffer;
  std::int32_t noLinkSize = 0;
  std::int32_t deliverOnSubscribe = 1;
  std::int32_t initialCount = 0;
  std::vector<std::uint8_t> buffer;  // capacity = buffer.size(); grows only
  std::int32_t bufferSize = 0;       // bytes of `buffer` assembled last
  std::int32_t lastInvalid = -1;
  std::uint8_t lastQualityBits = 0xff;
  std::uint8_t skipReported = 0;  // the log told of updates skipped on the network
  enum class LinkState : std::uint8_t { Never, Live, Lost };
  LinkState linkState = LinkState::Never;
  bool oversizeReported = false;  // the log told of a command too large to send
  bool tooLargeReported = false;  // the log told of a value too large to write
  std::int32_t valuesPending = 0;
  std::int32_t attributesPending = 0;
  ItemOwner* owner;  // not owned; may be null (see the constructor)
  // "-discard_old_data": each element keeps only its newest unsent value.
  bool discardOldData;
  // The owner's, or the defaults without one.
  RpcRequestLimits rpcLimits;
  std::int32_t textMode = 0;
  std::vector<std::int32_t> elementChanged;
  std::int32_t fileMode = 0;
  std::int32_t rpcClientId = 0;
  std::int32_t requestPending = 0;
  std::int32_t rpcTimeout = 0;
  TavObject* rpcPartner = nullptr;
  std::optional<std::string> format;  // nullopt: none (an empty entry field counts as none)
  std::int32_t formatLookupPending = 0;
  ItemCounters counters;
  std::set<std::string> refusedIdentities;  // logged by refusedHandler
  // Receiving side: write passes asked for by pending nodes and not run
  // yet (at least the longest element queue); the source time of the
  // delivery whose quality waits to be written.
  std::int32_t valuePasses = 0;
  // Request half of a server RPC: bytes of the waiting requests' data, and
  // whether refusals have been reported since the queue last drained.
  std::size_t rpcRequestBytes = 0;
  bool rpcRefusing = false;
  std::int64_t attributeStampSec = 0;
  std::int32_t attributeStampMsec = 0;
  // Sending side: the elements elementChanged marks now, and for items of
  // more than kLinearNameLookup elements their indexes sorted by name
  // (stable, so equal names keep element order), built at the first
  // delivery.
  std::vector<std::size_t> lastChanged;
  std::vector<std::uint32_t> elementsByName;
  static constexpr std::size_t kLinearNameLookup = 16;
  // No two elements share a name (set with the elements): a delivery then
  // concerns its record's slot alone.
  bool uniqueElementNames = true;

 private:
  void setFormat(const char* formatText);
  void connectElements();
  void disconnectElements();
  // slot: the element's index, kept in its record for the deliveries.
  bool connectElement(const std::string& elementName, std::int32_t slot);
  bool disconnectElement(const std::string& elementName);
  bool namesAreUnique() const;
  // The element part for the DP's own connect form, or nullopt when the
  // element is connected by its full name.
  std::optional<std::string> ownElementPart(const std::string& elementName) const;
  void markBurst();
  // Calls visit with the index of each element named name, in element
  // order (an element listed twice is two elements of one name).
  void forEachElementNamed(std::string_view name, const std::function<void(std::size_t)>& visit);
  // The same for the elements a delivery concerns: the record's own slot
  // when it has one and its name is no other element's, else by name.
  template <typename Visit>
  void forEachDeliveredElement(const DPCallback& callback, Visit&& visit);
  // False on a passive redundancy side (no owner: always active).
  bool sideIsActive() const;
  void queueWork(int action);
  // A client command in the byte layout whose format is not known yet.
  bool awaitsFormat() const;
  void encodeCommandDelivery(DPCallback& callback);
  void encodeServiceDelivery(DPCallback& callback);
  void askForPublish();
  // Server service: one assembled update out (the first creates the
  // service; an RPC answer goes to the waiting client only).
  void publishAssembled();
  void createService();
  void answerRpc();
  void startRequest(std::int32_t clientId);
  void queueRequest(const std::uint8_t* data, std::int32_t size, std::int32_t clientId);
  void refuseRequest(std::int32_t clientId);
  void dropWaitingRequests();
  void sendErrorAnswer();
  // Client command: one pass of the byte layout or of text mode; false when
  // nothing could be sent (no format yet).
  bool sendCommandPass();
  bool sendTextPass();
  void keepNewestValues();
  void countSend();

  // Kind paths of publishPending. Each is the entry point of its path.
  std::int32_t publishService();
  std::int32_t sendCommand();
  std::int32_t writeReceivedValues();
  // Creates the subscription of a client service.
  void subscribe();
  void makeNoLinkBuffer(const char* defaultText);
  bool receiving() const;
  // Stamp modes 2 and 3: values are written with a source time.
  bool takesSourceTime() const;
  // The time the delivery in hand is written with until its own is known.
  void stampWithArrival();
  bool answerExpected();
  bool isConfiguredDefault(TavInfo& delivery, const void* data, std::int32_t size) const;
  void queueDecoded(ElementSlot& slot, std::int32_t type, const std::vector<std::uint8_t>& value,
                    std::int32_t count, bool onlyChanges, bool remember);
  void dropOverBound(ElementSlot& slot);
  bool writeValue(DPElem* elem, std::int32_t type, const ValueBuffer& value);
};
