/*
 * Turns values into one-line JSON text and builds objects field by field, with each adder
 * returning the object so calls chain; every path ends in JsonText.
 */
#include "Json.h"

#include <stdexcept>

namespace QuorvelCli {

std::string JsonText(const TJson& Value) {
    return Value.dump(-1, ' ', true, TJson::error_handler_t::replace);
}

std::string JsonString(const std::string& Text) {
    return JsonText(TJson(Text));
}

std::string JsonArray(const std::vector<std::string>& Items) {
    TJson Array = TJson::array();
    for (const std::string& Item : Items)
        Array.push_back(TJson::parse(Item));
    return JsonText(Array);
}

TJsonObject& TJsonObject::Raw(const std::string& Key, const std::string& Json) {
    // With exceptions off (false), bad text yields a discarded value instead of throwing.
    TJson Parsed = TJson::parse(Json, nullptr, false);
    if (Parsed.is_discarded())
        throw std::invalid_argument("not JSON: " + Json);
    return Value(Key, std::move(Parsed));
}

TJsonObject& TJsonObject::Value(const std::string& Key, TJson Value) {
    // A repeated key overwrites the value but keeps the field's first position.
    FFields[Key] = std::move(Value);
    return *this;
}

TJsonObject& TJsonObject::String(const std::string& Key, const std::string& Value) {
    // this-> is needed because the parameter Value hides the member function.
    return this->Value(Key, Value);
}

TJsonObject& TJsonObject::Number(const std::string& Key, std::int64_t Value) {
    return this->Value(Key, Value);
}

TJsonObject& TJsonObject::Bool(const std::string& Key, bool Value) {
    return this->Value(Key, Value);
}

} // namespace QuorvelCli
