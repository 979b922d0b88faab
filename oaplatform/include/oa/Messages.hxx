#pragma once
// Messages the platform delivers to a manager: hotlinks, answers to requests
// and system messages. Groups and items are read in order through the
// vectors; everything a message holds is owned by the message and valid until
// the callback that received it returns.

#include <memory>
#include <string>
#include <vector>

#include "oa/DpIdentifier.hxx"
#include "oa/ManagerIdentifier.hxx"
#include "oa/Variable.hxx"

// Message type codes (isA()).
inline constexpr int DP_MSG_HOTLINK = 23;
inline constexpr int DP_MSG_ANSWER = 28;
inline constexpr int SYS_MSG = 12;
inline constexpr int DP_MSG_OTHER = 0;

// An identifier with its value; copies both.
class DpVCItem {
 public:
  DpVCItem(const DpIdentifier& id, const Variable& value) : id_(id), value_(value.clone()) {}
  // Adopts the value (not null).
  DpVCItem(const DpIdentifier& id, std::unique_ptr<Variable> value)
      : id_(id), value_(std::move(value)) {}
  DpVCItem(const DpVCItem& other) : id_(other.id_), value_(other.value_->clone()) {}
  DpVCItem& operator=(const DpVCItem& other);
  // A moved-from item may only be destroyed or assigned to.
  DpVCItem(DpVCItem&&) noexcept = default;
  DpVCItem& operator=(DpVCItem&&) noexcept = default;
  const DpIdentifier& getDpIdentifier() const { return id_; }
  Variable* getValuePtr() const { return value_.get(); }

 private:
  DpIdentifier id_;
  std::unique_ptr<Variable> value_;
};

// An ordered list of identifier/value pairs, as one list set sends them.
class DpIdValueList {
 public:
  // Copies identifier and value.
  void appendItem(const DpIdentifier& id, const Variable& value) { items_.emplace_back(id, value); }
  // Adopts the value (not null).
  void appendItem(const DpIdentifier& id, std::unique_ptr<Variable> value) {
    items_.emplace_back(id, std::move(value));
  }
  // Takes the item over (what it held moves into the list).
  void appendItem(DpVCItem&& item) { items_.push_back(std::move(item)); }
  std::size_t getNumberOfItems() const { return items_.size(); }
  const std::vector<DpVCItem>& items() const { return items_; }
  void clear() { items_.clear(); }

 private:
  std::vector<DpVCItem> items_;
};

// The changes of one set message, as a hotlink carries them.
class DpHLGroup : public DpIdValueList {};

// An error attached to an answer group.
class ErrClass {
 public:
  ErrClass(int priority, int type, int code, std::string text)
      : priority_(priority), type_(type), code_(code), text_(std::move(text)) {}
  int getPriority() const { return priority_; }
  int getErrorType() const { return type_; }
  int getErrorId() const { return code_; }
  const std::string& getErrorText() const { return text_; }

 private:
  int priority_, type_, code_;
  std::string text_;
};

class DpMsg {
 public:
  virtual ~DpMsg() = default;
  virtual int isA() const { return DP_MSG_OTHER; }
};

class DpMsgHotLink : public DpMsg {
 public:
  int isA() const override { return DP_MSG_HOTLINK; }
  const std::vector<DpHLGroup>& groups() const { return groups_; }
  std::vector<DpHLGroup>& groups() { return groups_; }

 private:
  std::vector<DpHLGroup> groups_;
};

class AnswerItem {
 public:
  AnswerItem(const DpIdentifier& id, std::unique_ptr<Variable> value)
      : id_(id), value_(std::move(value)) {}
  const DpIdentifier& getDpIdentifier() const { return id_; }
  Variable* getValuePtr() const { return value_.get(); }

 private:
  DpIdentifier id_;
  std::unique_ptr<Variable> value_;
};

class AnswerGroup {
 public:
  ErrClass* getErrorPtr() const { return error_.get(); }  // null: no error
  void setError(std::unique_ptr<ErrClass> e) { error_ = std::move(e); }
  const std::vector<AnswerItem>& items() const { return items_; }
  std::vector<AnswerItem>& items() { return items_; }

 private:
  std::unique_ptr<ErrClass> error_;
  std::vector<AnswerItem> items_;
};

class DpMsgAnswer : public DpMsg {
 public:
  int isA() const override { return DP_MSG_ANSWER; }
  const std::vector<AnswerGroup>& groups() const { return groups_; }
  std::vector<AnswerGroup>& groups() { return groups_; }

 private:
  std::vector<AnswerGroup> groups_;
};

// System message. Type SYS_MSG with sub-code 1 (this replica became active) or
// 2 (became passive) is the redundancy message, sent by the event manager.
class SysMsg {
 public:
  SysMsg(int type, unsigned char subCode, const ManagerIdentifier& source)
      : type_(type), subCode_(subCode), source_(source) {}
  virtual ~SysMsg() = default;
  int isA() const { return type_; }
  unsigned char getSysMsgSubType() const { return subCode_; }
  const ManagerIdentifier& getSource() const { return source_; }

 private:
  int type_;
  unsigned char subCode_;
  ManagerIdentifier source_;
};
