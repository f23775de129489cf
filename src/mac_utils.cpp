#include "mac_utils.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "boxer.h"
#include "main_queue.h"
#include "text_utf8.h"

void showBoxerMessage(std::string heading, std::string text, std::string title) {
    qv::mainqueue::post([heading = std::move(heading), text = std::move(text), title = std::move(title)] {
        qv::boxer::show(heading + ":\n" + text, title, qv::boxer::Style::Info, qv::boxer::Buttons::OK);
    });
}

bool UTF8toUTF16(const char* source, std::uint16_t* destination, unsigned capacity) {
    if (!source || !destination) return false;
    std::u32string points;
    if (!qv::utf8::decode(source, points)) return false;
    std::size_t length = 0;
    for (char32_t cp : points) length += cp >= 0x10000 ? 2 : 1;
    if (length >= capacity) return false;  // one unit stays for the terminator
    std::size_t at = 0;
    for (char32_t cp : points) {
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            destination[at++] = static_cast<std::uint16_t>(0xD800 + (v >> 10));
            destination[at++] = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
        } else {
            destination[at++] = static_cast<std::uint16_t>(cp);
        }
    }
    destination[length] = 0;
    return at == length;
}

void testfn() {}
