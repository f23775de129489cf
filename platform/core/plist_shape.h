#pragma once
// Cheap shape checks run before bytes reach libplist, which expands shared
// references of binary lists without limit and recurses once per level of
// nesting: a small damaged file could otherwise hang or crash every read.
// Each check is one linear pass and recurses nowhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::plist::shape {

// Containers nested inside one another, the root counting as one.
constexpr std::size_t kMaxDepth = 512;
// Elements nested in an XML list holding kMaxDepth containers: the plist
// element, the containers, and a value inside the innermost one.
constexpr std::size_t kMaxXmlNesting = kMaxDepth + 2;
// Objects a binary list may expand into: a few per stored object (a dictionary
// names each of its keys and values), and never more than an XML list within
// the read cap could hold.
constexpr std::size_t kVisitsPerObject = 4;
constexpr std::size_t kMinVisits = 4096;
constexpr std::size_t kMaxVisits = std::size_t(4) << 20;

bool isBinary(std::string_view bytes);

// Binary lists: one walk of the object table from the root object with the
// limits above; false with reason when the table is damaged or exceeds them.
bool checkBinary(std::string_view bytes, std::string& reason);

// XML: a pre-scan of element nesting against kMaxXmlNesting.
bool checkXml(std::string_view bytes, std::string& reason);

// Makes text lists readable by libplist: a UTF-8 byte-order mark is dropped,
// UTF-16 with its mark becomes UTF-8. Binary lists are left as they are.
// False with reason when UTF-16 text does not decode.
bool normaliseEncoding(std::string& bytes, std::string& reason);

// All of the above: true when bytes (normalised in place) may be parsed.
bool admit(std::string& bytes, std::string& reason);

}  // namespace qv::plist::shape
