#pragma once
// Expat as the property-list reader uses it: a parser that expands no
// entity in text and keeps what it holds to a few times the bytes it has
// read, and the declared encodings expat does not know itself, read through
// the C library's iconv.
#include <expat.h>

#include <memory>
#include <string_view>

namespace qv::plist::expat {

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// A parser for the given encoding (nullptr: as the document says) that
// loads no external entity and expands no entity in text: a reference to a
// declared one goes to the skipped-entity handler. Null without memory.
Parser makeParser(const char* encoding);

// Whether the parse stopped at one of the parser's limits (the memory it
// may hold, entities expanded in attribute values) rather than at damage.
bool isLimit(XML_Error error);

// Whether name is UTF-8 under another spelling ("utf8", "UTF_8"), which
// expat only takes when told so at the start.
bool namesUtf8(std::string_view name);

// Fills info with the byte map of a single-byte encoding that iconv knows
// by name; false for one it does not know or whose characters take more
// than one byte.
bool mapSingleByte(const char* name, XML_Encoding& info);

}  // namespace qv::plist::expat
