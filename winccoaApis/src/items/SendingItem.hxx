#pragma once
// What the two kinds that send DP values to Tav have in common (client
// commands and server services): their elements are connected, each DP
// value delivery is laid out into its element's slot, and the stored values
// go out in publish passes.
//
// Thread contract: as TavObject's; value deliveries and set-up on the main
// thread under the Tav lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "items/TavObject.hxx"
#include "items/ValueLayout.hxx"

class SendingItem : public TavObject {
 public:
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

  // DP value deliveries of the connected elements: laid out into the slots;
  // once every element has reported, each delivery asks for a publish or
  // send (as the kind does).
  void valueChanged(DPCallback& callback) override;
  // Lays out one delivered value for the element by its type code and format
  // item (null: the format's first item, or none) and stores it in the slot.
  void encodeElement(std::int32_t typeCode, DPCallback& callback, ElementSlot& slot,
                     std::optional<std::string_view> formatItem, std::int32_t index);

  std::int32_t initialCount = 0;
  std::vector<std::uint8_t> buffer;  // capacity = buffer.size(); grows only
  std::int32_t bufferSize = 0;       // bytes of `buffer` assembled last

 protected:
  using TavObject::TavObject;

  // Common set-up of the sending kinds: the format, the elements, and
  // whether two elements share a name.
  void setupSending(const char* name, std::int32_t count, const char* names, std::int32_t namesSize,
                    const std::int32_t* types, const char* formatText);
  void connectElements();
  void disconnectElements();
  // The delivery laid out into the slots of the elements it concerns.
  virtual void encodeDelivery(DPCallback& callback) = 0;
  // The kind's storage of one laid-out value: by default stored as it is.
  virtual void storeEncoded(ElementSlot& slot, DPCallback& callback, std::int32_t typeCode,
                            const EncodedValue& encoded, std::int32_t index);
  // Values are laid out for no format until one is known (a client command
  // in the byte layout waits for its format at the name server).
  virtual bool awaitsFormat() const { return false; }
  // Lays the delivery out into every element it concerns, each under its
  // format item; marked (when given) sees each such element first.
  void encodeDelivered(DPCallback& callback, const std::function<void(std::size_t)>& marked);

 private:
  // The elements a delivery concerns: the record's own slot when it has one
  // and its name is no other element's, else by name.
  template <typename Visit>
  void forEachDeliveredElement(const DPCallback& callback, Visit&& visit);
  // Calls visit with the index of each element named name, in element
  // order (an element listed twice is two elements of one name).
  void forEachElementNamed(std::string_view name, const std::function<void(std::size_t)>& visit);
  // slot: the element's index, kept in its record for the deliveries.
  bool connectElement(const std::string& elementName, std::int32_t slot);
  bool disconnectElement(const std::string& elementName);
  bool namesAreUnique() const;
  // The element part for the DP's own connect form, or nullopt when the
  // element is connected by its full name.
  std::optional<std::string> ownElementPart(const std::string& elementName) const;

  // For items of more than kLinearNameLookup elements their indexes sorted
  // by name (stable, so equal names keep element order), built at the first
  // delivery.
  std::vector<std::uint32_t> elementsByName;
  static constexpr std::size_t kLinearNameLookup = 16;
  // No two elements share a name (set with the elements): a delivery then
  // concerns its record's slot alone.
  bool uniqueElementNames = true;
};

// The items of a format text, one per ";"-separated part; none without a
// format. Views into `format`, which outlives them.
std::vector<std::string_view> formatItemsOf(const std::optional<std::string>& format);
// The item at i, or nullopt past the last.
std::optional<std::string_view> itemAt(const std::vector<std::string_view>& items, std::size_t i);
