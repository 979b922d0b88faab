#pragma once
// Where configuration entries become items: the one place that decides, by
// the entry's kind, which item class binds its Tav name, and sets the item
// up with the entry's fields. Nothing after it looks at the kind again.
//
// Thread contract: main thread.

#include <cstdint>
#include <memory>
#include <string>

#include "config/EntryParser.hxx"
#include "items/TavObject.hxx"

class ConfigOwner;

// The DP elements one list of an entry resolved to.
struct ElementList {
  std::int32_t count = 0;
  const char* names = nullptr;  // count zero-ended names back to back
  std::int32_t namesSize = 0;
  const std::int32_t* types = nullptr;
};

// The item or items of one entry: for an RPC the request half first and
// the answer half in serviceItem; serviceItem null for the other kinds.
struct EntryItems {
  std::unique_ptr<TavObject> item;
  std::unique_ptr<TavObject> serviceItem;
};

// The set-up item of an entry of kind 0 to 3 (EntryKind) bound to the
// elements, named `name`.
std::unique_ptr<TavObject> makeItem(ConfigOwner& owner, std::int32_t kind, const std::string& name,
                                    const ElementList& elements, const ParsedEntry& entry);

// The set-up halves of an RPC entry (kind 4 or 5) on its request and answer
// lists, linked to each other. The caller holds the Tav lock until the
// halves are registered.
EntryItems makeRpcItems(ConfigOwner& owner, std::int32_t kind, const ParsedEntry& entry,
                        const ElementList& requestElements, const ElementList& answerElements);
