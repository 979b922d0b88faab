#pragma once
// What the two kinds that receive Tav data into DP elements have in common
// (client services and server commands): the data are decoded into the
// elements' value queues on the Tav side, and the main thread's write pass
// writes the queued values into the DP elements. Their elements are not
// connected.
//
// Thread contract: as TavObject's; the decode runs on the Tav dispatcher
// thread with the Tav lock held, the write pass on the main thread under it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "items/TavObject.hxx"

class ReceivingItem : public TavObject {
 public:
  // Frees the queued values (and their share of the process's bound).
  ~ReceivingItem() override;

  // Decodes one element from `remaining` bytes at data by the format cursor
  // (null: none) into the slot's queue; returns the bytes it used.
  std::int32_t decodeElement(std::int32_t type, const char* name, const std::uint8_t* data,
                             std::int32_t remaining, const char*& cursor, ElementSlot& slot,
                             bool onlyChanges, bool remember, bool firstElement);
  // Decodes a whole buffer, element by element (onlyChanges also remembers);
  // false when format items were left over (reported for the last element).
  bool decodeBuffer(const std::uint8_t* data, std::int32_t size, const char* formatText,
                    bool onlyChanges);

  // The write pass of the queued values. Returns 1 when every queue is empty
  // afterwards.
  std::int32_t publishPending() override;
  // Nothing is connected: no value is ever delivered.
  void valueChanged(DPCallback& callback) override;
  // A received value too large for any set message: counted as a drop,
  // reported the first time only.
  void valueTooLarge(const char* name, std::size_t bytes) override;

  // Write passes asked for by pending nodes and not run yet (at least the
  // longest element queue).
  std::int32_t valuePasses = 0;
  // "-discard_old_data": each element keeps only its newest unwritten value.
  bool discardOldData;

 protected:
  ReceivingItem(const char* dpText, DPManager* manager, ItemOwner* owner, ItemKind kind);

 private:
  std::int32_t writeReceivedValues();
  void queueDecoded(ElementSlot& slot, std::int32_t type, const std::vector<std::uint8_t>& value,
                    std::int32_t count, bool onlyChanges, bool remember);
  void dropOverBound(ElementSlot& slot);
  bool writeValue(DPElem* elem, std::int32_t type, const ValueBuffer& value);

  bool tooLargeReported = false;  // the log told of a value too large to write
};
