#pragma once
// Names from outside (file names, paths) as the terminal may show them: a
// control character or a byte that is no UTF-8 would move the cursor,
// recolour or split a line, so it is shown escaped instead.
#include <string>
#include <string_view>

namespace qvhost {

// \n, \r, \t and \\ for those; \xHH for every other control byte (C0, DEL,
// and the C1 controls U+0080 ... U+009F) and every byte of an invalid
// UTF-8 sequence. Valid UTF-8 text passes unchanged.
std::string shownName(std::string_view name);

}  // namespace qvhost
