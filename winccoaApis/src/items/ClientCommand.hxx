#pragma once
// A client command: the values of its DP elements go out as a command to
// another server whenever they change, in the byte layout of its format
// (looked up at the name server when the entry gives none) or, in text
// mode, as the changed elements' texts. The request half of a client RPC is
// one.
//
// Thread contract: as TavObject's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "items/SendingItem.hxx"

class ClientCommand : public SendingItem {
 public:
  ClientCommand(const char* dpText, DPManager* manager, ItemOwner* owner);
  // Disconnects the elements (main thread, Tav lock held by the caller).
  ~ClientCommand() override;

  // Format (null/empty: none), send option (-1: file mode), connects every
  // element. Returns 1.
  std::int32_t setupClientCommand(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  std::int32_t sendOption, const char* formatText);

  // Stores the format that the name server gave (not empty). Values stored
  // before it was known were laid out for no format (their widest layout,
  // see unformattedItem); each is laid out again under its element's item,
  // so that it goes out in that item's width.
  void takeFormat(std::string formatText);
  // The name server's answer to the format lookup (nothing or an empty
  // format: still unknown); the lookup is done either way.
  void takeLookedUpFormat(std::optional<std::string> formatText);
  // Text mode: the slot's `current` becomes "<shortName> <value text>" with
  // its zero, zero-filled to the reserved field; only the newest text is kept.
  void encodeElementText(ElementSlot& slot, const std::string& shortName, std::int32_t typeCode,
                         const Variable* value, std::int32_t size);

  std::int32_t publishPending() override;
  // Sends at once when values are pending and the format is known.
  bool sendIfReady() override;
  const char* linkText() const override;

  std::int32_t textMode = 0;
  std::vector<std::int32_t> elementChanged;
  std::int32_t fileMode = 0;
  // The request half of a client RPC: a request was sent and its answer is
  // awaited (the answer half clears it).
  std::int32_t requestPending = 0;
  // The answer half of a client RPC (not owned); null otherwise.
  TavObject* rpcPartner = nullptr;
  std::int32_t formatLookupPending = 0;

 protected:
  bool lookUpFormat(const FormatLookup& lookup) override;
  void encodeDelivery(DPCallback& callback) override;
  void storeEncoded(ElementSlot& slot, DPCallback& callback, std::int32_t typeCode,
                    const EncodedValue& encoded, std::int32_t index) override;
  // In the byte layout while the format is not known yet.
  bool awaitsFormat() const override;

 private:
  // One pass of the byte layout or of text mode; false when nothing could
  // be sent (no format yet).
  bool sendCommandPass();
  bool sendTextPass();
  void keepNewestValues();
  void countSend();

  // The elements elementChanged marks now.
  std::vector<std::size_t> lastChanged;
  bool oversizeReported = false;  // the log told of a command too large to send
};
