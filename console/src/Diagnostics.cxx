/*
 * Takes a parsed document apart against two tables of known keys, one for the top level and one
 * for the items. checkDiagnostics runs the shared field check on the document first, then on each
 * item in order, and stops at the first fault. What passes is copied key by key into a fresh
 * object, so unknown keys fall away. The result counts only when the returned text is empty; after
 * a fault the output may be half filled.
 */
#include "Diagnostics.hxx"

#include <algorithm>

namespace tav::console {

namespace {

// Count and Integer differ in sign alone: 5 fits both, -5 fits Integer only, and 5.0 fits neither,
// since the parser stores it as a float.
enum class Type { Text, TextOrNull, Count, Integer, Flag, Texts };

struct Field {
  const char* key;
  Type type;
  // A key that is not required may be absent, but when present it must still have its type, or the
  // whole document is refused.
  bool required = false;
};

// The keys of a document and of each of its items; others are left out.
const Field kDocumentFields[] = {
    {"server", Type::Text, true}, {"time", Type::Text},      {"epoch_ms", Type::Integer},
    {"item_count", Type::Count},  {"truncated", Type::Flag},
};
// The counters here are read later with value(key, default), which throws on a value of another
// type; a wrong entry in this table would surface there, not here.
const Field kItemFields[] = {
    {"kind", Type::Text, true},
    {"name", Type::Text, true},
    {"dps", Type::Texts},
    {"format", Type::Text},
    {"link", Type::Text},
    {"origin", Type::Text},
    {"last_update", Type::TextOrNull},
    {"last_update_epoch_ms", Type::Integer},
    {"updates", Type::Count},
    {"writes", Type::Count},
    {"drops", Type::Count},
    {"type_errors", Type::Count},
    {"relinks", Type::Count},
    {"refused", Type::Count},
    {"clients", Type::Count},
    {"reply_dps", Type::Texts},
    {"reply_format", Type::Text},
};

bool fits(const nlohmann::json& value, Type type) {
  switch (type) {
    case Type::Text:
      return value.is_string();
    case Type::TextOrNull:
      return value.is_string() || value.is_null();
    case Type::Count:
      return value.is_number_unsigned();
    case Type::Integer:
      return value.is_number_integer();
    case Type::Flag:
      return value.is_boolean();
    case Type::Texts:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
  }
  return false;
}

const char* nameOf(Type type) {
  switch (type) {
    case Type::Text:
      return "a text";
    case Type::TextOrNull:
      return "a text or null";
    case Type::Count:
      return "a count (an integer of 0 or more)";
    case Type::Integer:
      return "an integer";
    case Type::Flag:
      return "true or false";
    case Type::Texts:
      return "a list of texts";
  }
  return "";
}

// The fields of one object into kept; the reason, prefixed by where, when
// one has the wrong type or a required one is missing.
template <std::size_t N>
std::string checkFields(const nlohmann::json& object, const Field (&fields)[N],
                        const std::string& where, nlohmann::json& kept) {
  // The prefix ends in a dot for the field messages, so it is cut here: "items[2]." gives
  // "items[2] is not an object".
  if (!object.is_object())
    return (where.empty() ? "the document" : where.substr(0, where.size() - 1)) +
           " is not an object";
  kept = nlohmann::json::object();
  for (const Field& field : fields) {
    auto found = object.find(field.key);
    if (found == object.end()) {
      if (field.required) return where + field.key + " is missing";
      continue;
    }
    if (!fits(*found, field.type)) return where + field.key + " is not " + nameOf(field.type);
    kept[field.key] = *found;
  }
  return {};
}

}  // namespace

std::string checkDiagnostics(const nlohmann::json& document, const std::string& server,
                             nlohmann::json& kept) {
  if (std::string fault = checkFields(document, kDocumentFields, "", kept); !fault.empty())
    return fault;
  // The field check has already made sure that server is present and a text, so the lookup adds no
  // key.
  if (kept["server"] != server) return "server names another server than " + server;
  auto items = document.find("items");
  if (items == document.end() || !items->is_array()) return "items is not a list";
  kept["items"] = nlohmann::json::array();
  for (std::size_t i = 0; i < items->size(); ++i) {
    nlohmann::json item;
    std::string fault =
        checkFields((*items)[i], kItemFields, "items[" + std::to_string(i) + "].", item);
    if (!fault.empty()) return fault;
    kept["items"].push_back(std::move(item));
  }
  return {};
}

}  // namespace tav::console
