#pragma once
// What a DP needs of the manager that keeps the callback table and the write
// batch (ApiManager): a DP resolves and composes its names, and hands the
// records of its connects and one-shot reads and its queued writes to these
// few operations. It knows nothing else of the manager; the manager, in
// turn, delivers to the DPs through valueChanged.
//
// Thread contract: main thread; every operation takes the Tav lock itself.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Oa.hxx"

class DP;
class DPCallback;

// The attribute a plain element name stands for: its current value.
inline constexpr const char* kOnline = ":_online.._value";

class DPManager {
 public:
  // Registers the record under name (the complete identifier name of id)
  // and sends the connect, or queues it while a connect batch is open. True
  // when the platform accepted the request or it waits in the batch.
  virtual bool connectRecord(std::unique_ptr<DPCallback> record, const std::string& name,
                             const DpIdentifier& id) = 0;
  // Ends the first connection of dp under name: the platform's disconnect
  // (false when name does not resolve), then the record destroyed.
  virtual bool disconnectRecord(const std::string& name, const DP* dp) = 0;
  // Sends a one-shot read of id; the record lives until its answer. False
  // when the platform refuses it (the record is gone then).
  virtual bool readRecord(std::unique_ptr<DPCallback> record, const DpIdentifier& id) = 0;
  // A record's last step, from its destructor: out of the callback table,
  // the pending reads or a batched connect, whichever holds it.
  virtual void forgetRecord(DPCallback& record) = 0;
  // Disconnects and destroys the connect records of dp and cuts its pending
  // one-shot reads loose; DP's destructor calls it.
  virtual void releaseRecordsOf(DP* dp) = 0;
  // A write the platform refused five times: the process ends at the end of
  // the current main-loop turn.
  virtual void requestExit() = 0;
  // Whether writes are queued for the periodic flush now.
  virtual bool batchOpen() const = 0;
  // Queues one value under key (the element's name) for the next flush;
  // messageBytes is what it takes in a set message.
  virtual bool queueWrite(const DpIdentifier& id, std::unique_ptr<Variable> value, const char* key,
                          std::size_t messageBytes) = 0;

 protected:
  DPManager() = default;
  ~DPManager() = default;
  DPManager(const DPManager&) = default;
  DPManager& operator=(const DPManager&) = default;
};
