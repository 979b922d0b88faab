#pragma once
// DP: the base of every DP-bound object of the bridge (the items and the
// configuration DP). It carries the connect, read and write operations and
// receives every delivered value through valueChanged. DPCallback is the
// record that carries one delivered value. The records are kept, and the
// requests sent, by the manager, which a DP sees as a DPManager only.
//
// Thread contract: everything here runs on the main thread (the thread that
// runs the platform dispatch) and takes the Tav lock itself; the lock is
// re-entrant, so callers may already hold it.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dpaccess/DPManager.hxx"
#include "dpaccess/NameHashTable.hxx"
#include "dpaccess/ValueBuild.hxx"
#include "dpaccess/Values.hxx"
#include "platform/Oa.hxx"
#include "platform/Tav.hxx"

class DP;
class DPElem;
struct ListTarget;
struct ReceiverChain;

// Composed identifier names longer than this are refused (result false).
inline constexpr std::size_t kMaxIdentifierName = 255;
// The slot of a record whose owner finds the delivered element by its name.
inline constexpr std::int32_t kNoSlot = -1;

// A text that may be absent, in one pointer: most records carry none, and a
// plant holds hundreds of thousands of records.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText& operator=(const char* text) {
    value_ = text ? std::make_unique<std::string>(text) : nullptr;
    return *this;
  }
  OptionalText& operator=(std::string_view text) {
    value_ = std::make_unique<std::string>(text);
    return *this;
  }
  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *value_; }
  const std::string* operator->() const { return value_.get(); }
  std::string value_or(std::string_view fallback) const {
    return value_ ? *value_ : std::string(fallback);
  }

 private:
  std::unique_ptr<std::string> value_;
};

// One record per connect call and per pending one-shot read. A plant holds
// one per connected element, so it keeps its texts in its key where it can.
class DPCallback : public NamedItem {
 public:
  DPCallback(DPManager* manager, DP* dp, const char* element, const char* tag, int oneShot);
  // Leaves whatever of the manager still holds the record (the callback
  // table while registered, the pending reads, a batched connect).
  ~DPCallback() override;
  DPCallback(const DPCallback&) = delete;
  DPCallback& operator=(const DPCallback&) = delete;

  // The element part the caller gave.
  std::string_view element() const;
  // Called with the record's key just set (name): the element part is read
  // from the key from then on when the key holds it.
  void keyChanged(std::string_view elementText);

  // The owner whose valueChanged is called; null once the owner is gone (the
  // record then delivers to nobody).
  DP* dp;
  // The prefix of connectDPValue2 or the tag of getDPValue2; empty optional
  // otherwise.
  OptionalText tag;
  // The delivered value; borrowed and valid only during the valueChanged
  // call it is set for.
  Variable* value = nullptr;
  DPManager* manager;
  // Unique per record over the process's life; lets a delivery tell a live
  // record from a new one at a reused address.
  std::uint64_t serial;
  // Where a batched connect waits to deliver this record's first value; null
  // otherwise. Each side clears the other's link when it goes first.
  ListTarget* pendingTarget = nullptr;
  // True for a one-shot read record (destroyed after its first delivery).
  bool oneShot;
  // Set exactly while the record is registered in the manager's callback
  // table under its key (the full identifier name connected).
  bool registered = false;
  // The owner's element this record was connected for (an index the owner
  // gave at connect), or kNoSlot: a delivery then needs no name to find it.
  std::int32_t slot = kNoSlot;

  // Kept by the manager: the receivers' entry of the identifier whose
  // hotlinks the record receives (null while it receives none), and the
  // next receiver of that identifier in registration order (the last one's
  // is the first).
  std::pair<const DpIdentifier, ReceiverChain>* receiverEntry = nullptr;
  DPCallback* nextReceiver = nullptr;

 private:
  // The element part lies in name at elementAt_ (keys are at most
  // kNormalizeBuffer long); a key that does not hold it (normalising
  // changed it) leaves it in ownElement_.
  std::uint16_t elementAt_ = 0;
  std::uint16_t elementSize_ = 0;
  OptionalText ownElement_;
};

// Ends a record's life. A connect record belongs to the manager's callback
// table from its connect to its disconnect, a one-shot record to its pending
// answer; whoever ends that phase destroys it through here.
void destroyRecord(DPCallback* record);

// Composes the connect name of connectDPValue2: prefix + element, with
// ":_online.._value" appended when the result holds fewer than two ':'.
std::string composeConnectName(const char* prefix, const char* element);

class DP : public DLLItem {
 public:
  // Resolves dpText under the Tav lock and keeps its canonical name ("" when
  // no such DP exists).
  DP(const char* dpText, DPManager* manager);
  // Connect records still left for this DP are disconnected and destroyed,
  // pending one-shot reads are cut loose (their dp becomes null), so no
  // answer or hotlink reaches a destroyed object.
  ~DP() override;
  DP(const DP&) = delete;
  DP& operator=(const DP&) = delete;

  // Every connect answer, hotlink value and one-shot read answer. Runs on the
  // main thread with the Tav lock held. It may connect and disconnect (also
  // the record's own connection); it must not keep record.value after
  // returning, nor the record when it is a one-shot read.
  virtual void valueChanged(DPCallback& record) = 0;
  // A write whose value alone takes more bytes than one set message of the
  // platform carries: it is dropped, as the platform would refuse it (and a
  // batch holding it) however often it came. The base reports each one;
  // name is the identifier name or the element's name. Main thread, Tav lock
  // held.
  virtual void valueTooLarge(const char* name, std::size_t bytes);

  // Connects. True when the platform accepted the request; false for an
  // unresolvable or too long name (nothing registered then). slot is kept in
  // the record for valueChanged (the caller's own index of the element).
  bool connectDPValue1(const char* element, std::int32_t slot = kNoSlot);
  bool connectDPValue2(const char* prefix, const char* element, std::int32_t slot = kNoSlot);
  // Undo the connect made with the same arguments; the record goes even when
  // the name no longer resolves (result false then).
  bool disconnectDPValue1(const char* element);
  bool disconnectDPValue2(const char* prefix, const char* element);

  // One-shot reads of dpName + element + ":_online.._value"; the answer
  // comes once to valueChanged. getDPValue2 only stores tag in the record.
  bool getDPValue1(const char* element);
  bool getDPValue2(const char* tag, const char* element);

  // Single writes: queued while the manager's batch is open and this DP has
  // no stamp, else set at once (timed while stampSec is not 0) with up to
  // five attempts; five refusals print a message and have the manager end the process
  // (requestExit). name is a complete identifier name, config included. True when queued or
  // accepted.
  bool doSetDpValue(const char* name, const Variable& value);
  // Writes slot 0..6 of the element's identifiers; messages and queue key
  // use the element's name. A slot out of range gives false.
  bool doSetDpValueById(DPElem* elem, const Variable& value, int slot);

  // Typed setters: a form composes the identifier, the value kind selects
  // the Variable built (ValueBuild's toVariable). Forms: setDPValue1
  // dpName+element+":_original.._value"; setDPValue2
  // dp+element+":_original.._value"; setDPConfig1 dpName+element+config;
  // setDPConfig2 dp+element+config; setDPElemValue slot 0 of elem;
  // setDPElemAttr the given slot. A dyn with count 0 writes an empty dyn of
  // its element kind (setDPConfig1/2: an untyped empty dyn). Each form takes
  // exactly the kinds of its list below.
  using Value1Kinds = ValueKinds<const char*, BitValue, std::int32_t, std::uint32_t, float, double,
                                 Bit64Value, std::int64_t, std::uint64_t, TimeValue, CurrentTime,
                                 DynText, DynInt, DynUInt, DynFloat, DynDouble, DynLong, DynULong>;
  using Value2Kinds =
      ValueKinds<const char*, BitValue, CharValue, std::int32_t, std::uint32_t, float, double,
                 Bit32Value, Bit64Value, std::int64_t, std::uint64_t, TimeValue, CurrentTime,
                 DynText, DynBit, DynChar, DynInt, DynUInt, DynFloat, DynDouble, DynBit32, DynBit64,
                 DynLong, DynULong, DynTime>;
  using ConfigKinds = ValueKinds<const char*, BitValue, std::int32_t, float, DynInt, DynFloat>;
  using ElemKinds = ValueKinds<const char*, BitValue, CharValue, std::int32_t, std::uint32_t, float,
                               double, Bit32Value, Bit64Value, std::int64_t, std::uint64_t,
                               TimeValue, DynText, DynBit, DynChar, DynInt, DynUInt, DynFloat,
                               DynDouble, DynBit32, DynBit64, DynLong, DynULong, DynTime>;

  template <typename T>
  requires Value1Kinds::takes<T>
  bool setDPValue1(const char* element, T value) {
    return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
  }
  template <typename T>
  requires Value2Kinds::takes<T>
  bool setDPValue2(const char* dp, const char* element, T value) {
    return setComposed({dp, element, kOriginal}, *toVariable(value));
  }
  template <typename T>
  requires ConfigKinds::takes<T>
  bool setDPConfig1(const char* element, const char* config, T value) {
    return setComposed({dpName.c_str(), element, config}, *toConfigVariable(value));
  }
  // Unlike setDPConfig1, a bit is 1 for any non-zero byte.
  template <typename T>
  requires ConfigKinds::takes<T>
  bool setDPConfig2(const char* dp, const char* element, const char* config, T value) {
    if constexpr (std::is_same_v<T, BitValue>) {
      return setComposed({dp, element, config}, *bitFromAnyByte(value));
    } else {
      return setComposed({dp, element, config}, *toConfigVariable(value));
    }
  }
  template <typename T>
  requires ElemKinds::takes<T>
  bool setDPElemValue(DPElem* elem, T value) { return setElemValue(elem, toVariable(value)); }

  // A bit attribute: 1 for any non-zero byte.
  bool setDPElemAttr(DPElem* elem, int slot, BitValue value);

  // Queue operations that always queue, whatever the batch state (except
  // addDPAttr_bit with a stamp, which sets at once). False when the name
  // does not resolve.
  bool addDPValue1(const char* element, const char* text);
  bool addDPValue2(const char* element, DynText texts);
  bool addDPAttr_bit(const char* dp, const char* element, const char* config, BitValue bit);
  bool addDPAttr_time_t(const char* dp, const char* element, const char* config,
                        std::int64_t seconds);

  DPManager* manager;  // the process's manager (an ApiManager), not owned
  std::string dpName;
  std::int64_t stampSec = 0;
  std::int32_t stampMsec = 0;
  // Records (registered connects and pending one-shot reads) that deliver
  // to this DP; kept by the manager's table operations.
  int recordCount = 0;

 private:
  bool sendOrQueue(const DpIdentifier& id, const Variable& value, const char* key);
  // The same for a value of its own, which moves into the batch when queued.
  bool sendOrQueue(const DpIdentifier& id, std::unique_ptr<Variable> value, const char* key);
  bool setAtOnce(const DpIdentifier& id, const Variable& value, const char* name);
  // The bytes the value takes in a set message; nothing (after
  // valueTooLarge) when it cannot go in any.
  std::optional<std::size_t> messageBytesOf(const DpIdentifier& id, const Variable& value,
                                            const char* name);
  // The element's identifier of the slot, or nothing (reported) when the
  // slot is out of range or the element never resolved.
  std::optional<DpIdentifier> elemIdOf(DPElem* elem, int slot);
  // Writes to the parts back to back (false past the name limit).
  static constexpr const char* kOriginal = ":_original.._value";
  bool setComposed(std::initializer_list<const char*> parts, const Variable& value);
  bool setElemValue(DPElem* elem, std::unique_ptr<Variable> value);
  bool queueComposed(std::initializer_list<const char*> parts, const Variable& value);
  bool resolvesComposed(std::initializer_list<const char*> parts);
  bool connectName(const std::string& name, std::unique_ptr<DPCallback> record);
  bool disconnectName(const std::string& name);
  bool readName(const std::string& name, std::unique_ptr<DPCallback> record);
};
