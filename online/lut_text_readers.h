#pragma once
// The ".cube" and ".3dl" readers over a LutText. Lut::loadFromFileCUBE and
// Lut::loadFromFileHVT read files through them; tests and fuzzers also run
// them with small read buffers and on text in memory.
//
// A file is refused (the empty value) unless it holds exactly size^3 data
// rows, each beginning with three complete finite numbers, and (".cube") a
// finite input range whose minimum lies below its maximum. A line whose first
// non-blank character is '#' is a comment and nothing else; a zero byte
// anywhere, a line over LutLineReader::kMaxLine other than a blob line, or a
// text over LutText::maxBytes refuses the file. Numbers read the same
// whatever the process's locale.
//
// ".3dl" output codes are divided by 2^B - 1 when a "Mesh M B" header line
// declares B = 10, 12, 14 or 16 bits and no value exceeds that; otherwise by
// 1023, 4095 or 65535, the least that holds the largest value.
#include <string>

#include "LUTClass.h"
#include "lut_line_reader.h"

namespace qv::lut {

// name becomes the value's name.
Lut readCube(const LutText& text, const std::string& name, std::string& blobText, bool skipBlob);
Lut readHvt(const LutText& text, const std::string& name, std::string& blobText, bool skipBlob);

}  // namespace qv::lut
