/*
 * Turns the size choice and the custom text into one pixel count. Custom text goes through a
 * parser working on code points, a preset name through the table, and whatever neither resolves
 * ends at the fallback. The KestrovaApp method applies this to the values the form holds at the
 * moment of the call.
 */
#include "app/size_presets.h"

#include "app/kestrova_app.h"

#include <QList>

#include <limits>
#include <optional>

namespace {

constexpr int FALLBACK_SIZE = 1200;

bool is_space(char32_t c) { return QChar::isSpace(c); }

std::optional<int> decimal_digit(char32_t c)
{
    if (QChar::category(c) != QChar::Number_DecimalDigit) return std::nullopt;
    return QChar::digitValue(c);
}

// A decimal whole number with optional surrounding white space and sign; digits of any
// script; single underscores between digits. Saturates to int instead of overflowing.
std::optional<int> parse_whole_number(const QString& text)
{
    // Code points, because a digit outside the basic plane takes two UTF-16 units in a QString and
    // would not be recognised by halves.
    const QList<uint> cps = text.toUcs4();
    qsizetype i = 0, end = cps.size();
    while (i < end && is_space(cps[i])) ++i;
    while (end > i && is_space(cps[end - 1])) --end;

    bool negative = false;
    if (i < end && (cps[i] == '+' || cps[i] == '-')) negative = cps[i++] == '-';
    if (i == end) return std::nullopt;

    // Accumulate towards the sign so that INT_MIN is reachable without overflow.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : std::numeric_limits<int>::max();
    long long magnitude = 0;
    bool previous_was_digit = false;
    for (; i < end; ++i) {
        if (cps[i] == '_') {
            // "1_000" passes as 1000, while "_1", "1__0" and "1_" are refused.
            if (!previous_was_digit || i + 1 == end) return std::nullopt;
            previous_was_digit = false;
            continue;
        }
        const auto digit = decimal_digit(cps[i]);
        if (!digit) return std::nullopt;
        // Capping at every step keeps the next multiplication far inside long long, however many
        // digits follow: "99999999999" stays at 2147483647.
        magnitude = std::min(limit, magnitude * 10 + *digit);
        previous_was_digit = true;
    }
    if (!previous_was_digit) return std::nullopt;
    return static_cast<int>(negative ? -magnitude : magnitude);
}

}  // namespace

int max_dimension_for(const QString& size_choice, const QString& custom_text)
{
    if (size_choice == QLatin1StringView(CUSTOM_SIZE_CHOICE.data(), CUSTOM_SIZE_CHOICE.size()))
        return parse_whole_number(custom_text).value_or(FALLBACK_SIZE);
    for (const auto& [name, pixels] : WEB_PRESETS)
        if (size_choice == QLatin1StringView(name.data(), name.size())) return pixels;
    return FALLBACK_SIZE;
}

int KestrovaApp::get_max_dimension() const
{
    return max_dimension_for(size_var.value(), custom_var.value());
}
