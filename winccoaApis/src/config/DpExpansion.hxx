#pragma once
// Expansion of a DP list ("pump1;pump2.state;System1:tank.level:_original.._stime")
// into the ordered leaf elements an item carries, with their canonical names
// and type codes. The order is the order of the fields in the Tav data.
//
// Thread contract: main thread (platform identification calls), with the Tav
// lock held by the caller. Neither call blocks.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Oa.hxx"

// Canonical element names longer than this are not carried (see
// resolveDpElements).
inline constexpr std::size_t kMaxElementNameLength = 255;

// Number of elements of the list (0 when nothing resolves). Prints
// "*** DP <part> Does Not Exist" (after the log prefix) for each part that
// does not resolve.
std::int32_t countDpElements(const char* dpList);

// Appends each element's canonical name and a zero byte to `names` and its
// type code to `types`, in list order. Returns true when an element of
// unsupported type (or with a canonical name over kMaxElementNameLength
// characters) was met; the rest of that query is then not walked.
bool resolveDpElements(const char* dpList, std::vector<std::int32_t>& types,
                       std::vector<char>& names);

// Both in one walk, for a set-up: the count (0 when nothing resolves) with
// the reports of countDpElements, and the elements and result of
// resolveDpElements. The two walks take the same path, so their results
// agree; a plant's set-up does not pay for walking every list twice.
std::int32_t expandDpElements(const char* dpList, std::vector<std::int32_t>& types,
                              std::vector<char>& names, bool& unsupported);

// The same walk with each part that does not resolve handed to onMissing
// instead of the log (a check of the configuration collects them).
using MissingPartReport = std::function<void(const std::string& part)>;
std::int32_t expandDpElements(const char* dpList, std::vector<std::int32_t>& types,
                              std::vector<char>& names, bool& unsupported,
                              const MissingPartReport& onMissing);

// The report of a part that does not resolve: "DP <part> Does Not Exist".
std::string missingPartText(const std::string& part);

// Type code of one element: by its attribute variable type when the canonical
// name holds a second ":" (an attribute reference), else by its element type;
// TYPE_STRUCTURE for structure nodes, TYPE_UNSUPPORTED for the rest.
std::int32_t elementTypeCode(const DpIdentifier& id, const std::string& canonicalName);
