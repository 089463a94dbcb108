// Test support: a small JSON reader for the example dashboard. It builds the whole document as a tree
// of values and refuses, with the offset of the fault, any text that is not one JSON value.
#pragma once

#include <map>
#include <string>
#include <vector>

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                          // kString
  std::vector<JsonValue> items;              // kArray
  std::map<std::string, JsonValue> members;  // kObject; a repeated name is refused

  // The member name of an object, or null when there is none (or this is no object).
  const JsonValue* Member(const std::string& name) const;
  // The string member name, or "" when there is none or it is not a string.
  std::string StringMember(const std::string& name) const;
};

struct JsonParse {
  bool ok;
  JsonValue value;
  size_t errorOffset;  // when !ok: where the text stops being JSON
  std::string error;   // when !ok: what was expected there
};
JsonParse ParseJson(const std::string& text);
