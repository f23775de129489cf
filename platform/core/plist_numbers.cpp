/*
 * Reads and writes property-list numbers independently of the locale: integers stay as normalized
 * decimal strings, reals go through std::from_chars and std::to_chars. parseInteger trims white
 * space, takes an optional sign and a run of decimal digits, or hands a "0x" body to parseHex,
 * which builds an unsigned 128-bit value and prints it with decimalOf. parseReal recognizes the
 * nan and infinity words, splits the text into integer, fraction and exponent digit runs, and
 * rebuilds plain text for from_chars. When from_chars reports out of range, magnitudeOf decides
 * between infinity and zero. integerFrom and toInt64 convert between Integer and native integers.
 */
#include "plist_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qv::plist::numbers {
namespace {

// The six characters isspace accepts in the C locale, matched without consulting any locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A run of digits from pos with single underscores between two digits, as
// Python's int() and float() take them; the digits go to out. Returns how
// many digits were taken.
template <typename IsDigit>
std::size_t digitRun(std::string_view text, std::size_t& pos, IsDigit isDigit, std::string& out) {
    std::size_t taken = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (isDigit(c)) {
            out.push_back(c);
            ++taken;
            ++pos;
        } else if (c == '_' && taken > 0 && pos + 1 < text.size() && isDigit(text[pos + 1])) {
            ++pos;
        } else {
            break;
        }
    }
    return taken;
}

std::string withoutLeadingZeros(const std::string& digits) {
    const std::size_t first = digits.find_first_not_of('0');
    // "000" becomes "0"; callers pass at least one digit.
    return first == std::string::npos ? "0" : digits.substr(first);
}

std::string decimalOf(unsigned __int128 magnitude) {
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    // do-while so that zero still yields "0"; 48 characters hold the 39 digits of the largest
    // 128-bit value.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    return std::string(p, end);
}

constexpr std::size_t kMaxHexDigits = 32;  // 128 bits

Parse parseHex(std::string_view body, Integer& out) {
    body = trimmed(body);
    std::size_t pos = 0;
    // Python takes one underscore right after the prefix.
    if (pos < body.size() && body[pos] == '_' && pos + 1 < body.size() && isHexDigit(body[pos + 1])) ++pos;
    std::string digits;
    // At least one digit and nothing after the digits.
    if (digitRun(body, pos, isHexDigit, digits) == 0 || pos != body.size()) return Parse::Invalid;
    digits = withoutLeadingZeros(digits);
    // Counted after leading zeros are dropped, so zero padding of any length passes; 33
    // significant digits fail.
    if (digits.size() > kMaxHexDigits) return Parse::TooLarge;
    unsigned __int128 value = 0;
    for (char c : digits) {
        // OR with 0x20 lowercases 'A' to 'F' before the letter offset.
        const int nibble = isDecimalDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value << 4 | static_cast<unsigned>(nibble);
    }
    out.decimal = decimalOf(value);
    return Parse::Ok;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((text[i] | 0x20) != lower[i]) return false;
    return true;
}

// Decimal exponent of the leading digit of a number with the given integer
// and fraction digits and exponent: above 0 for huge numbers, below for tiny
// ones, which is all a number beyond the double range needs.
long long magnitudeOf(const std::string& integerDigits, const std::string& fractionDigits, long long exponent) {
    const std::size_t first = integerDigits.find_first_not_of('0');
    // For "123" and exponent 5: 3 + 5 = 8; for fraction "00012": -3 + exponent.
    if (first != std::string::npos) return static_cast<long long>(integerDigits.size() - first) + exponent;
    const std::size_t inFraction = fractionDigits.find_first_not_of('0');
    return -static_cast<long long>(inFraction) + exponent;
}

}  // namespace

Parse parseInteger(std::string_view text, Integer& out) {
    // The prefix must be the first two characters; white space is trimmed only inside parseHex, so
    // " 0x10" falls to the decimal path and fails.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parseHex(text.substr(2), out);
    text = trimmed(text);
    bool negative = false;
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    std::string digits;
    if (digitRun(text, pos, isDecimalDigit, digits) == 0 || pos != text.size()) return Parse::Invalid;
    digits = withoutLeadingZeros(digits);
    // "-0" and "-000" both become "0".
    if (negative && digits != "0") digits.insert(digits.begin(), '-');
    out.decimal = std::move(digits);
    return Parse::Ok;
}

Integer integerFrom(__int128 value) {
    // Negating in unsigned arithmetic covers the most negative __int128, whose magnitude has no
    // signed form.
    const unsigned __int128 magnitude =
        value < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                  : static_cast<unsigned __int128>(value);
    std::string decimal = decimalOf(magnitude);
    if (value < 0) decimal.insert(decimal.begin(), '-');
    return Integer{std::move(decimal)};
}

std::optional<std::int64_t> toInt64(const Integer& number) {
    std::int64_t value = 0;
    const char* begin = number.decimal.data();
    const char* end = begin + number.decimal.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // Fails for values beyond 64 bits, which from_chars reports as out of range.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

bool parseReal(std::string_view text, double& out) {
    text = trimmed(text);
    bool negative = false;
    // The sign is stripped first so "-nan" and "-inf" work; copysign keeps the sign on NaN.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equalsIgnoringCase(text, "nan")) {
        out = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
        return true;
    }
    if (equalsIgnoringCase(text, "inf") || equalsIgnoringCase(text, "infinity")) {
        out = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    std::size_t pos = 0;
    std::string integerDigits, fractionDigits, exponentDigits;
    digitRun(text, pos, isDecimalDigit, integerDigits);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        digitRun(text, pos, isDecimalDigit, fractionDigits);
    }
    // Either side of the point may be empty, as in ".5" or "5.", but not both.
    if (integerDigits.empty() && fractionDigits.empty()) return false;
    bool negativeExponent = false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negativeExponent = text[pos++] == '-';
        if (digitRun(text, pos, isDecimalDigit, exponentDigits) == 0) return false;
    }
    if (pos != text.size()) return false;

    // Rebuilt without underscores or sign, which from_chars would not accept; the sign is applied
    // last, so "-0" gives -0.0.
    std::string plain = integerDigits;
    if (!fractionDigits.empty()) plain.append(1, '.').append(fractionDigits);
    if (!exponentDigits.empty()) plain.append(negativeExponent ? "e-" : "e").append(exponentDigits);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (ptr != plain.data() + plain.size()) return false;
    if (ec == std::errc::result_out_of_range) {
        long long exponent = 0;
        // Clamped at each step so an exponent of many digits cannot overflow.
        for (char c : exponentDigits) exponent = std::min(exponent * 10 + (c - '0'), 1LL << 40);
        if (negativeExponent) exponent = -exponent;
        // "1e400" gives 1 + 400 > 0, so infinity; "1e-400" gives 1 - 400, so zero.
        value = magnitudeOf(integerDigits, fractionDigits, exponent) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return false;
    }
    out = sign * value;
    return true;
}

std::string formatReal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars without a format gives the shortest text that reads back as the same double.
    return ec == std::errc() ? std::string(buf, ptr) : std::string("nan");
}

}  // namespace qv::plist::numbers
