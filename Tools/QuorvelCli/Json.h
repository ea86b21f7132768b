// The tool's --json output: one compact object per line, fields in the order
// they are added, written by nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace QuorvelCli {

// A JSON value whose objects keep their fields in insertion order.
using TJson = nlohmann::ordered_json;

// Value as one line of JSON text. Everything outside ASCII is escaped, and a
// byte that is no UTF-8 becomes U+FFFD instead of an error.
std::string JsonText(const TJson& Value);

// Text as a JSON string literal, quotes included.
std::string JsonString(const std::string& Text);
// Items that are already JSON, as an array.
std::string JsonArray(const std::vector<std::string>& Items);

// An object built field by field, in the order added.
class TJsonObject {
public:
    // Json is JSON text (a number, an array, ...); raises std::invalid_argument when it is not.
    TJsonObject& Raw(const std::string& Key, const std::string& Json);
    TJsonObject& Value(const std::string& Key, TJson Value);
    TJsonObject& String(const std::string& Key, const std::string& Value);
    TJsonObject& Number(const std::string& Key, std::int64_t Value);
    TJsonObject& Bool(const std::string& Key, bool Value);
    bool Empty() const noexcept { return FFields.empty(); }
    const TJson& Fields() const noexcept { return FFields; }
    std::string Text() const { return JsonText(FFields); }

private:
    TJson FFields = TJson::object();
};

} // namespace QuorvelCli
