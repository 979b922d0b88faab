#pragma once
// ApiManager: the bridge's layer over the platform manager API. It keeps the
// callback table that connects hotlinks to DP objects, the write queue and
// batch, and the main-loop parameters. It is the process's platform manager;
// the shell and the redundancy supervision hold it and add what they need to
// hear of the dispatch beyond their DPs' values (the end of each hotlink
// message, the system messages) as steps.
//
// Thread contract: main thread only, with the Tav lock held or taken inside
// (every operation takes it itself where it touches the tables).
//
// Ownership: the callback records and the queued writes belong to the
// manager (records are created by DP and destroyed on disconnect or after
// their one delivery). Both tables live as long as the process. The manager
// sends the connect and read requests with their answer objects (MyWait,
// MyListWait) and delivers to the DPs; a DP reaches the manager only through
// the DPManager interface, so DP.cxx does not include this header.
//
// Write queue bound: at 5000 pending values, or once they hold kMaxBatchBytes
// (BatchBytes.hxx), a write flushes the due values at once and reopens the
// batch, so the queue never grows past either while values are due; values
// queued under one key wait their turn (one per flush) and are never dropped
// unless the flush itself is refused. A flush whose values take more than
// one set message carries goes out as several, each within the platform's
// limit; a value that no message could carry never gets here (DP drops it).
// The flush runs without the Tav lock: the batch is the main thread's alone,
// and what it holds is counted in an atomic, which the Tav threads read for
// the receive bound.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dpaccess/DP.hxx"
#include "dpaccess/DPManager.hxx"
#include "dpaccess/NameHashTable.hxx"
#include "dpaccess/WriteQueue.hxx"
#include "platform/Oa.hxx"
#include "platform/Tav.hxx"

// The work-buffer size of name normalisation; longer names are cut there.
inline constexpr std::size_t kNormalizeBuffer = 1024;
// Pending values that force a flush.
inline constexpr int kBatchLimit = 5000;
// Elements of one batched connect request (and so of one answer).
inline constexpr std::size_t kConnectChunk = 1024;

// The work buffer of name normalisation, on the caller's stack.
using NameBuffer = std::array<char, kNormalizeBuffer>;

// Copies name into the buffer (cut at 1023 characters) and replaces the first
// ":online..value" by ":_online.._value", dropping what followed it. Returns
// the buffer's text.
const char* normalizeCallbackName(const char* name, NameBuffer& buffer);

class ApiManager;

// The identifier's parts mixed into one word, for the receivers by identifier.
struct IdentifierHash {
  // noexcept: the receivers then keep no hash beside each identifier.
  std::size_t operator()(const DpIdentifier& id) const noexcept;
};

// The records that receive the hotlinks of one identifier, in registration
// order: a ring through their nextReceiver, held by its last record, so that
// an entry is one pointer beside its identifier.
struct ReceiverChain {
  DPCallback* tail = nullptr;
  DPCallback* head() const { return tail->nextReceiver; }
};

// The answer object of one connect or one-shot read. Ownership passes to the
// platform with the request; the bridge never deletes it.
class MyWait : public WaitForAnswer {
 public:
  MyWait(ApiManager* manager, DPCallback* record);
  // Delivers to the record only while it is alive: a connect record may have
  // been disconnected before its first answer arrives.
  void answerCallBack(DpMsgAnswer& answer) override;

  ApiManager* manager;
  DPCallback* record;
  std::uint64_t serial;
  std::string key;  // the name the connect record is registered under
  bool oneShot;

 private:
  bool recordAlive();
};

// One element of a batched connect whose first value has not come yet. A
// set-up's connects all wait at once, a million in a plant: the identifier
// is not kept, the record's key names it.
struct ListTarget {
  DPCallback* record;  // null once the record is gone
};

// The answer object of a batched connect: one request for many records (of
// any DPs), whose first values come back in one answer, in request order.
// Ownership passes to the platform like MyWait's. Once the answer is
// delivered the targets are dropped, so a connect costs nothing here for the
// rest of its life.
class MyListWait : public WaitForAnswer {
 public:
  explicit MyListWait(std::vector<ListTarget> targets);
  ~MyListWait() override;
  MyListWait(const MyListWait&) = delete;
  MyListWait& operator=(const MyListWait&) = delete;
  // Each error group is reported (one per element the platform refused);
  // each value goes to the record connected with its identifier, while that
  // record lives.
  void answerCallBack(DpMsgAnswer& answer) override;

 private:
  // Without refusals the values are the targets' in order; with them, the
  // targets' identifiers come from their keys.
  void deliverInOrder(DpMsgAnswer& answer);
  void deliverById(DpMsgAnswer& answer);
  void deliver(ListTarget& target, Variable* value);
  void release();

  std::vector<ListTarget> targets_;
};

// Keeps a connect batch open for its scope (a set-up of many entries).
// Manager may be null (nothing is batched then).
class ConnectBatch {
 public:
  explicit ConnectBatch(ApiManager* manager);
  ~ConnectBatch();
  ConnectBatch(const ConnectBatch&) = delete;
  ConnectBatch& operator=(const ConnectBatch&) = delete;

 private:
  ApiManager* manager_;
};

class ApiManager : public Manager, public DPManager {
 public:
  // Manager type 8 with the number from Resources::getManNum; installs the
  // SIGINT/SIGTERM handler that sets exitFlag, which a refused write sets
  // too (requestExit). The flag outlives the manager.
  explicit ApiManager(std::atomic<int>& exitFlag);
  ~ApiManager() override;
  ApiManager(const ApiManager&) = delete;
  ApiManager& operator=(const ApiManager&) = delete;

  // Run once at the end of every hotlink message, with the Tav lock held,
  // in the order added (main thread).
  void addHotLinksDone(std::function<void()> step);
  // Run for every system message, after the platform's own handling.
  void addSystemMessageStep(std::function<void(const SysMsg&)> step);

  // Hotlink messages go to dispatchHotLink under the Tav lock.
  void doReceive(DpMsg& message) override;
  void doReceive(SysMsg& message) override;
  // Ends the process at the end of the current main-loop turn.
  void requestExit() override { exitRequested.store(1); }
  // Each value goes to the receivers of its identifier: no name is built or
  // compared per value.
  void dispatchHotLink(DpMsgHotLink& message);
  // Hands value to every record registered under name at the start of the
  // call, in registration order; records destroyed meanwhile are skipped and
  // records added meanwhile wait for the next value.
  void deliverValue(const std::string& name, Variable* value);
  // The same for the receivers of an identifier. A record receives the
  // hotlinks of the identifier whose own name is its key: the one its key
  // resolves to, when the key is spelt as the platform names it (a record
  // under another spelling matches no hotlink).
  void deliverValue(const DpIdentifier& id, Variable* value);
  // One delivery to a record fixed before the first, when it still lives.
  void deliverTo(const char* name, DPCallback* record, std::uint64_t serial, Variable* value);
  // The same for a receiver fixed when receiverUnlinks was unlinks.
  void deliverToReceiver(const DpIdentifier& id, DPCallback* record, std::uint64_t serial,
                         std::uint64_t unlinks, Variable* value);

  // Callback table; every operation but registerCallback normalises name.
  // A registered record also receives the hotlinks of the identifier its
  // name resolves to (see deliverValue); the second form is given it.
  void registerCallback(DPCallback* record, const char* name);
  void registerCallback(DPCallback* record, const char* name, const DpIdentifier& id);
  DPCallback* findCallback(const char* name);
  DPCallback* findNextCallback(const char* name);
  int countCallbacks(const char* name);
  void unregisterCallback(DPCallback* record, const char* name);
  // Disconnects the first record under the full name (colon rule applied).
  bool disconnectDPValue(const char* name);
  // Ends one connection: the platform's disconnect of name (false when the
  // name does not resolve) and then the record destroyed, when there is one.
  // name is read before the record goes, so it may be the record's own.
  bool endConnection(const char* name, DPCallback* record);

  // Connect batch. While one is open (they nest), the connects of every DP
  // are collected and sent as list requests of up to kConnectChunk elements:
  // a set-up of many elements costs a few requests, not one round trip
  // each. The outermost close sends what is left; so does every disconnect,
  // which must not overtake its connect. Records and first deliveries are
  // those of single connects, in the same order.
  void openConnectBatch();
  void closeConnectBatch();
  // False (nothing queued) when no batch is open.
  bool queueConnect(DPCallback* record, const DpIdentifier& id);
  void flushConnects();

  // The records of the DPs (DPManager): a connect registers its record and
  // sends (or batches) the request with a MyWait; a read keeps its record in
  // pendingReads until the answer.
  bool connectRecord(std::unique_ptr<DPCallback> record, const std::string& name,
                     const DpIdentifier& id) override;
  bool disconnectRecord(const std::string& name, const DP* dp) override;
  bool readRecord(std::unique_ptr<DPCallback> record, const DpIdentifier& id) override;
  void forgetRecord(DPCallback& record) override;

  // Write batch.
  bool openBatch();
  bool queueWrite(const DpIdentifier& id, std::unique_ptr<Variable> value, const char* key,
                  std::size_t messageBytes) override;
  // The same with a copy of value.
  bool queueWrite(const DpIdentifier& id, const Variable& value, const char* key);
  bool dpSetMultiple();
  bool dpSetMultipleAttributes(DpIdValueList& list);
  // Moves the due values into batchList; whenever the next would take the
  // list past one set message, the list is sent first. The number of values
  // taken.
  std::size_t fillBatch();
  // Sends batchList as one set message and empties it.
  void sendBatch();
  void purgePending();
  bool batchOpen() const override { return batchList != nullptr; }
  // Sends every queued value, whatever the batch state: one flush per value
  // still waiting under its key, until none is left or a flush is refused.
  // Leaves the batch closed. For the end of the process, when no later
  // periodic step will send what waits.
  void flushAll();

  // Set (never cleared) to end the process at the end of the current
  // main-loop turn: by a signal, a refused write, the owner.
  std::atomic<int>& exitRequested;
  NameHashTable callbacks;
  std::unique_ptr<DpIdValueList> batchList;
  // The list of the last flush, emptied, for the next one to fill: its
  // buffer is reused.
  std::unique_ptr<DpIdValueList> spareList;
  WriteQueue pendingValues;
  std::size_t batchListBytes = 0;  // message bytes of the items in batchList
  bool batchRefused = false;       // a list of the running flush was refused
  // Milliseconds each dispatch waits at most (main thread only).
  int dispatchRate = 100;
  // Dispatches still to run without waiting; set to 10 from Tav threads.
  std::atomic<int> burstDispatches{0};
  bool ownSystemOnly = false;

  int connectBatchDepth = 0;
  std::vector<ListTarget> queuedConnects;
  DpIdentList queuedIds;  // the identifiers of queuedConnects, in their order

  // The registered records by the identifier whose hotlinks they receive;
  // an identifier without records has no entry. One entry per connected
  // element at most, like the callback table.
  std::unordered_map<DpIdentifier, ReceiverChain, IdentifierHash> receivers;
  // Receivers unlinked so far: a delivery whose count has not moved since it
  // fixed its receivers knows them all alive without looking.
  std::uint64_t receiverUnlinks = 0;

  // One-shot read records waiting for their answer (never registered in
  // callbacks); lets a destroyed DP cut its records loose. One entry per
  // outstanding read, gone with its answer; unbounded like the reads.
  DLList pendingReads;

  // True while record (with this serial) is registered under name (already
  // normalised).
  bool isLiveRecord(const char* name, const DPCallback* record, std::uint64_t serial);
  // Links a just registered record at the end of the receivers of id, when
  // id's own name is the record's key; and out again.
  void linkReceiver(DPCallback* record, const DpIdentifier& id);
  void unlinkReceiver(DPCallback* record);
  // The same for the receivers of id.
  bool isLiveReceiver(const DpIdentifier& id, const DPCallback* record, std::uint64_t serial);
  // Disconnects and destroys the connect records of dp and cuts its pending
  // one-shot reads loose; DP's destructor calls it.
  void releaseRecordsOf(DP* dp) override;

 private:
  std::vector<std::function<void()>> hotLinksDone_;
  std::vector<std::function<void(const SysMsg&)>> systemMessageSteps_;
};
