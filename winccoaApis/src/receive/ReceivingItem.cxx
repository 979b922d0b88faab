// The receiving kinds' common ground: the set-up of their queues' bound and
// the write pass as their publish.
#include "receive/ReceivingItem.hxx"

#include "items/ReceiveQueue.hxx"

ReceivingItem::ReceivingItem(const char* dpText, DPManager* platformManager, ItemOwner* itemOwner,
                             ItemKind itemKind)
    : TavObject(dpText, platformManager, itemOwner, itemKind),
      discardOldData(itemOwner != nullptr && itemOwner->discardsOldData()) {}

ReceivingItem::~ReceivingItem() {
  TavLock lock;
  for (const auto& slot : elements) clearQueuedValues(*slot);
}

// The write pass asks for the burst of dispatches that follows Tav traffic.
std::int32_t ReceivingItem::publishPending() {
  const std::int32_t result = writeReceivedValues();
  markBurst();
  return result;
}

void ReceivingItem::valueChanged(DPCallback&) {}
