// A point or span of movie time as an exact fraction of a second: `value`
// units of 1/`timescale` s. Frame n of a 24 frames-per-second clip is
// MediaTime::make(n, 24), and comparisons between fractions are exact, so a
// player that stands at 10/24 s compares equal to frame 10 whatever
// timescale it counts in.
//
//   auto frame10 = platform::MediaTime::make(10, 24);
//   auto t = platform::MediaTime::makeWithSeconds(0.5, 600);   // 300/600
//   if (player->currentTime() >= frame10) ...
//
// Besides numeric times there are two markers: invalid (no time at all, e.g.
// the duration of nothing) and indefinite (not known yet, or unbounded).
// They order as invalid < every numeric time < indefinite.
#pragma once

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

namespace platform {

struct MediaTime {
    enum class Kind : std::uint8_t { Invalid, Numeric, Indefinite };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    Kind kind = Kind::Invalid;

    // value/timescale s; a timescale of 0 or less gives an invalid time.
    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
        if (timescale <= 0) return invalid();
        return MediaTime{value, timescale, Kind::Numeric};
    }
    // The nearest time in units of 1/preferredTimescale s. NaN or a bad
    // timescale gives an invalid time, an infinite or out-of-range number
    // an indefinite one.
    static MediaTime makeWithSeconds(double seconds, std::int32_t preferredTimescale) {
        if (std::isnan(seconds) || preferredTimescale <= 0) return invalid();
        double units = std::nearbyint(seconds * preferredTimescale);
        if (!(std::fabs(units) < 9.0e18)) return indefinite();
        return make(static_cast<std::int64_t>(units), preferredTimescale);
    }
    static constexpr MediaTime zero() { return MediaTime{0, 1, Kind::Numeric}; }
    static constexpr MediaTime invalid() { return MediaTime{}; }
    static constexpr MediaTime indefinite() { return MediaTime{0, 0, Kind::Indefinite}; }

    constexpr bool isValid() const { return kind != Kind::Invalid; }
    constexpr bool isNumeric() const { return kind == Kind::Numeric; }
    constexpr bool isIndefinite() const { return kind == Kind::Indefinite; }

    // Seconds as a double; NaN for the markers.
    double seconds() const {
        if (!isNumeric()) return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(value) / timescale;
    }

    // The same time in units of 1/timescale s, rounded to the nearest unit
    // (halves away from zero). Markers stay as they are.
    MediaTime convertScale(std::int32_t newTimescale) const {
        if (!isNumeric()) return *this;
        if (newTimescale <= 0) return invalid();
        if (newTimescale == timescale) return *this;
        __int128 scaled = static_cast<__int128>(value) * newTimescale;
        __int128 q = scaled / timescale, r = scaled % timescale;
        if (2 * (r < 0 ? -r : r) >= timescale) q += (scaled < 0 ? -1 : 1);
        return make(static_cast<std::int64_t>(q), newTimescale);
    }

    enum class Rounding { Down, Up };
    // How many `step`s make this time: floor(this / step), or the ceiling
    // when rounding up. Both must be numeric and the step positive.
    std::int64_t countOf(const MediaTime& step, Rounding rounding = Rounding::Down) const {
        const bool roundUp = rounding == Rounding::Up;
        __int128 num = static_cast<__int128>(value) * step.timescale;
        __int128 den = static_cast<__int128>(timescale) * step.value;
        __int128 q = num / den, r = num % den;
        if (r != 0 && ((r < 0) != roundUp)) q += roundUp ? 1 : -1;
        return static_cast<std::int64_t>(q);
    }

    friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
        if (a.kind != b.kind || !a.isNumeric()) return rank(a.kind) <=> rank(b.kind);
        __int128 l = static_cast<__int128>(a.value) * b.timescale;
        __int128 r = static_cast<__int128>(b.value) * a.timescale;
        return l < r ? std::strong_ordering::less : l > r ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    // Equal as times: 1/24 s == 2/48 s.
    friend bool operator==(const MediaTime& a, const MediaTime& b) { return (a <=> b) == 0; }

    // Sums and differences of numeric times are exact while the common
    // timescale fits; otherwise they are rounded to the finer of the two.
    // A marker in either operand gives that marker (invalid wins).
    friend MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, 1); }
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, -1); }

    std::string description() const {
        if (kind == Kind::Invalid) return "{INVALID}";
        if (kind == Kind::Indefinite) return "{INDEFINITE}";
        // Appended piece by piece: GCC 12 at -O3 warns on `"literal" + string`
        // once the standard library's insert is inlined (a false positive).
        std::string text = "{";
        text.append(std::to_string(value)).append("/").append(std::to_string(timescale));
        text.append(" = ").append(std::to_string(seconds())).append("}");
        return text;
    }

private:
    static constexpr int rank(Kind k) { return k == Kind::Invalid ? 0 : k == Kind::Numeric ? 1 : 2; }

    static MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
        if (!a.isValid() || !b.isValid()) return invalid();
        if (a.isIndefinite() || b.isIndefinite()) return indefinite();
        std::int64_t common = std::lcm<std::int64_t>(a.timescale, b.timescale);
        std::int32_t scale = common <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(common)
                                                                                : std::max(a.timescale, b.timescale);
        MediaTime x = a.convertScale(scale), y = b.convertScale(scale);
        __int128 sum = static_cast<__int128>(x.value) + sign * static_cast<__int128>(y.value);
        if (sum > std::numeric_limits<std::int64_t>::max() || sum < std::numeric_limits<std::int64_t>::min())
            return indefinite();
        return make(static_cast<std::int64_t>(sum), scale);
    }
};

}  // namespace platform
