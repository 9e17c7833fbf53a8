// A small JSON scanner: validate one RFC 8259 value, read the members of an object, decode a
// string, and re-indent a value while keeping its number text, member order, duplicate names
// and string escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantor::json {

// Deepest nesting of arrays and objects accepted; deeper input is refused as invalid.
inline constexpr int kMaxDepth = 10000;

// True when `text` is exactly one JSON value, with optional white space (space, tab, carriage
// return, line feed) before and after it. Duplicate member names and bytes that are not valid
// UTF-8 inside strings do not make it invalid; control characters below U+0020 inside strings
// do, and so does any nesting of arrays and objects deeper than `maxDepth` (1 for a flat array
// or object).
bool isValid(std::string_view text, int maxDepth = kMaxDepth);

// One member of an object: the decoded name and the member's raw value text (a view into the
// scanned text, without surrounding white space).
struct Member {
  std::string name;
  std::string_view value;
};

// The top-level members of `text`, in document order (duplicates kept), when `text` is one
// valid JSON value whose top-level value is an object; nothing otherwise.
std::optional<std::vector<Member>> objectMembers(std::string_view text);

// The value of the last member named `name`, as a decoder of a JSON object into a map would
// keep it; nothing when there is no such member.
std::optional<std::string_view> lastMember(const std::vector<Member>& members,
                                           std::string_view name);

// Decodes one JSON string token (with its quotation marks, no surrounding white space) into
// UTF-8. Escapes are resolved; invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD.
// Nothing when `raw` is not exactly one string token.
std::optional<std::string> decodeString(std::string_view raw);

// Appends `text`, which must be one valid JSON value, re-indented as the report is: every
// member and element on its own line, two spaces per level with the value itself at `depth`
// (its first line is not indented: it follows a member name), "[]" and "{}" for empty
// containers, numbers, literals, member order, duplicates and string escapes copied as they
// are, except that <, > and & and U+2028, U+2029 inside strings are written \u003c, \u003e,
// \u0026, \u2028 and \u2029, and that each byte of a string that is not part of valid UTF-8
// is written as U+FFFD, so the result is always valid UTF-8. Fails, appending nothing, when
// `text` is not one valid value.
Status appendIndented(std::string& out, std::string_view text, int depth);

}  // namespace vantor::json
