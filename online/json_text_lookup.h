#pragma once
// A textual lookup of one member in a JSON text, without parsing it: used for
// the endpoint directory, whose answers are small flat objects.
#include <string>

// The value of the first member named key: for a quoted value the text up to
// the next quote with every "\/" turned into "/", otherwise the text up to the
// next comma (or closing brace, or the end). defaultValue when the member is
// missing or its quoted value is not closed. Linear in the size of json.
std::string getStringJsonValueByKey(std::string json, std::string key, std::string defaultValue);
