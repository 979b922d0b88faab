#pragma once
// A client service: the bridge subscribes to another server's service and
// writes every update, with its quality and source time, into its DP
// elements. The answer half of a client RPC is one; it takes an answer only
// while its request half awaits one.
//
// Thread contract: as TavObject's; infoHandler runs on the Tav dispatcher
// thread with the Tav lock held.

#include <cstdint>
#include <memory>
#include <vector>

#include "items/ClientCommand.hxx"
#include "platform/Tav.hxx"
#include "receive/ReceivingItem.hxx"

// What a client service's no-link buffer holds when its entry names no
// default text: a delivery of exactly these bytes (the zero included) marks
// the elements invalid instead of being decoded as a value.
inline constexpr char kNoLinkMarker[] = "__TAV_NO_LINK__";

class ClientService : public ReceivingItem, public TavClient {
 public:
  ClientService(const char* dpText, DPManager* manager, ItemOwner* owner);
  // Ends the subscription (main thread, Tav lock held by the caller).
  ~ClientService() override;

  // Stores the subscription parameters, builds the no-link data and
  // subscribes. Returns 1.
  std::int32_t setupClientService(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  std::int32_t updateTimeValue, std::int32_t stampModeValue,
                                  const char* defaultText, std::int32_t deliverValue);

  // Every delivery of the subscription: validity, quality, source time and
  // the decode into the element queues.
  void infoHandler() override;
  // Records validity and quality of a delivery; queues the attribute write
  // when either changed.
  void updateQuality(std::int32_t invalid, std::int32_t quality);
  // Writes the quality and validity attributes of the elements that
  // attributesPending names. Returns 1. Under the Tav lock, main thread.
  std::int32_t writeQualityAttributes();
  // Counts the updates a delivery stands in for.
  void noteSkipped(int skipped);
  // Follows the link through the deliveries: a loss after data, and data
  // again after such a loss (a relink).
  void noteLink(bool noLink);

  const char* linkText() const override;

  std::unique_ptr<TavInfo> info;
  std::int32_t updateTime = -1;
  std::int32_t stampMode = -1;
  std::vector<std::uint8_t> noLinkBuffer;
  std::int32_t noLinkSize = 0;
  std::int32_t deliverOnSubscribe = 1;
  std::int32_t lastInvalid = -1;
  std::uint8_t lastQualityBits = 0xff;
  std::int32_t attributesPending = 0;
  // The request half of a client RPC (not owned); null otherwise.
  ClientCommand* rpcPartner = nullptr;

 protected:
  // Action 2 writes the quality attributes while they are pending.
  bool runAction(int action, int& work) override;

 private:
  void subscribe();
  void makeNoLinkBuffer(const char* defaultText);
  // Stamp modes 2 and 3: values are written with a source time.
  bool takesSourceTime() const;
  // The time the delivery in hand is written with until its own is known.
  void stampWithArrival();
  bool answerExpected();
  bool isConfiguredDefault(TavInfo& delivery, const void* data, std::int32_t size) const;

  std::uint8_t skipReported = 0;  // the log told of updates skipped on the network
  enum class LinkState : std::uint8_t { Never, Live, Lost };
  LinkState linkState = LinkState::Never;
  // The source time of the delivery whose quality waits to be written.
  std::int64_t attributeStampSec = 0;
  std::int32_t attributeStampMsec = 0;
};
