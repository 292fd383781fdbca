/*
 * orvanta.h: the exported functions of Orvanta.dll (32-bit Windows) and of
 * liborvanta.so (Linux).
 *
 * Every function is a plain C function over scalar arguments. On 32-bit
 * Windows each uses the stdcall convention and is exported under its plain,
 * undecorated name; the callee removes its own arguments (the byte count is
 * given with each declaration). Elsewhere the platform's C convention applies.
 *
 * Shared conventions:
 *  - A "host boolean" is a 32-bit integer: 0 is false, any other value true.
 *  - The rules answer 1 (yes) or 0 (no). No argument is validated and no
 *    function fails: every input yields an answer.
 *  - Comparisons of doubles are strict and false when either side is NaN, so a
 *    NaN in any operand of a test that is evaluated makes the answer 0.
 *  - A count of points times `point` is a price distance. A 32-bit count is
 *    converted exactly to double; where a rule negates a 32-bit count it does
 *    so in 32 bits first, so -2147483648 stays -2147483648.
 *  - Arithmetic is IEEE double precision in round-to-nearest, whatever the
 *    caller has set on the x87 unit or in MXCSR (rounding, flush-to-zero,
 *    denormals-are-zero, unmasked exceptions); the caller's control words are
 *    as they were when a call returns, and no input raises a hardware
 *    floating-point exception.
 *  - Every function may be called from any number of threads at once.
 */
#ifndef ORVANTA_H
#define ORVANTA_H

/* The library's version, MAJOR.MINOR.PATCH. It is written here alone: the
   build reads it from these lines for the shared library's version, the
   DLL's version resource, the command's --version and the Python package. */
#define ORVANTA_VERSION_MAJOR 0
#define ORVANTA_VERSION_MINOR 1
#define ORVANTA_VERSION_PATCH 0

#include <stdint.h>

#if defined(_WIN32)
#  define ORVANTA_CALL __stdcall
#  if defined(ORVANTA_BUILDING) || defined(ORVANTA_STATIC)
     /* Building the DLL (its module-definition file names the exports) or
        linking the rules in statically: nothing to mark. */
#    define ORVANTA_API
#  else
#    define ORVANTA_API __declspec(dllimport)
#  endif
#else
#  define ORVANTA_CALL
#  if defined(ORVANTA_BUILDING)
#    define ORVANTA_API __attribute__((visibility("default")))
#  else
#    define ORVANTA_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Time filters ------------------------------------------------------ */

/*
 * server_time is the trading server's clock as an unsigned 32-bit count of
 * seconds since 1970-01-01 00:00:00, broken down as if it were UTC (no time-zone
 * adjustment). Every value breaks down, up to 4294967295 = 2106-02-07 06:28:15.
 * A host that holds it as a signed 32-bit value passes the same bits:
 * -2147483648 is 2147483648, 2038-01-19 03:14:08.
 * Weekdays: 0 Sunday, 1 Monday, ..., 6 Saturday. Months 1 to 12.
 */

/*
 * can_trade: may trading take place on this date? 44 bytes of arguments.
 * 0 when, in this order:
 *   - the date is 15 December or later, or 15 January or earlier (always);
 *   - use_weekday_filter != 0 and the weekday equals blocked_weekday1 or
 *     blocked_weekday2 (a value outside 0..6 matches no date);
 *   - use_month_start_filter != 0, the day of month is 1 to 6 and the weekday
 *     is Monday, Thursday or Friday;
 * else 1. The time of day plays no part; lot_size, traded_volume and
 * account_balance have no effect whatever their values.
 * Example: Monday 2012-10-01 (1349049600) with use_month_start_filter 1
 * answers 0; Tuesday 2012-10-02 answers 1.
 */
ORVANTA_API int32_t ORVANTA_CALL can_trade(
    uint32_t server_time, int32_t use_weekday_filter, int32_t blocked_weekday1,
    int32_t blocked_weekday2, int32_t use_month_start_filter, double lot_size,
    double traded_volume, double account_balance);

/*
 * can_open: may a position be opened at this moment? 52 bytes of arguments.
 *   - 0 unless day_after < day of month < day_before;
 *   - then 1 if use_hours == 0;
 *   - else 1 if a window that takes part (use_windowN != 0), looked at in the
 *     order 1, 2, 3, admits the time; otherwise 0.
 * A window from start to end admits start:00:00 up to and including
 * (end - 1):54:59: the last five minutes before the end hour are outside.
 * When start >= end the window begins at midnight instead: 22 to 3 admits
 * 00:00:00 to 02:54:59 only. An end hour of 0 means midnight (24): 22 to 0
 * admits 22:00:00 to 23:54:59, and 24 to 0 admits 00:00:00 to 23:54:59.
 * Hours are used as they come: a negative end hour admits nothing, an end
 * hour of 25 runs to 23:59:59. Seconds never matter.
 */
ORVANTA_API int32_t ORVANTA_CALL can_open(
    uint32_t server_time, int32_t day_after, int32_t day_before,
    int32_t use_hours, int32_t use_window1, int32_t window1_start,
    int32_t window1_end, int32_t use_window2, int32_t window2_start,
    int32_t window2_end, int32_t use_window3, int32_t window3_start,
    int32_t window3_end);

/*
 * GetGmtOffset: by how many hours the server's clock is ahead of GMT, to the
 * nearest quarter hour (half-way goes up: +450 s is 0.25, -450 s is 0.0).
 * 12 bytes of arguments. Returns:
 *   1  the reference way answered: the library's reference clock is set (a
 *      time source built into the library has reported the true UTC time),
 *      use_reference != 0 and server_time != 0. The offset is that of
 *      server_time against the reported time advanced by the local clock's
 *      run since the request; it is stored only if it lies in -12.0..14.0
 *      (both ends included), and *offset_out receives the last stored offset
 *      (0.0 until one is accepted).
 *   4  the local way answered: *offset_out receives the offset of
 *      server_time against the local system clock, not range-tested and not
 *      stored.
 * A null offset_out is written nothing; the call still answers 1 or 4 and
 * stores exactly as it would otherwise.
 * The reference clock is filled by the library's own SNTP client: a call
 * with use_reference != 0 and server_time != 0 starts a request to a time
 * server in the background when one is due (at once the first time, then
 * hourly; after failures 15 s, doubling to the hour) and never waits for it.
 * The servers are those of the environment variable ORVANTA_TIME_SERVERS
 * (host, host:port or [IPv6]:port, comma-separated; "off" for none), or
 * time.cloudflare.com, time.google.com and pool.ntp.org when it is unset.
 * No call with use_reference == 0 touches the network.
 * Example: with the reference clock unset and the local clock at 1700000000,
 * server_time 1700007200 writes 2.0 and returns 4.
 */
ORVANTA_API int32_t ORVANTA_CALL GetGmtOffset(uint32_t server_time,
                                              int32_t use_reference,
                                              double *offset_out);

/* ---- Entry rules ------------------------------------------------------- */

/*
 * open_buy: 1 when every test holds, in this order, and `allowed` is non-zero;
 * 0 at the first test that fails. 120 bytes of arguments.
 *   1. change1_end - change1_start > change1_points * point
 *   2. change2_end - change2_start > change2_points * point
 *   3. reference_price > change1_end
 *   4. signal < -signal_level
 *   5. signal < signal_limit            (the limit is not mirrored)
 *   6. (-distance_points) * point > price - reference_price:
 *      price lies more than distance_points points below reference_price
 *   7. only if use_anchor != 0 and anchor_price != 0.0 (-0.0 counts as 0):
 *      (-anchor_points) * point > price - anchor_price
 * Example: price 100, point 0.5, allowed 1, reference_price 104,
 * change1 101 -> 103 over 3 points, change2 47 -> 50 over 5 points,
 * distance_points 7, signal_limit 0, signal -150, signal_level 100,
 * use_anchor 1, anchor_points 20, anchor_price 111: answers 1.
 */
ORVANTA_API int32_t ORVANTA_CALL open_buy(
    double price, double point, int32_t allowed, double reference_price,
    double change1_end, double change1_start, double change1_points,
    double change2_end, double change2_start, double change2_points,
    int32_t distance_points, double signal_limit, double signal,
    double signal_level, int32_t use_anchor, int32_t anchor_points,
    double anchor_price);

/*
 * open_sell: the mirror of open_buy, same arguments, 120 bytes.
 *   1. change1_end - change1_start < (-change1_points) * point
 *   2. change2_end - change2_start < (-change2_points) * point
 *   3. reference_price < change1_end
 *   4. signal > signal_level
 *   5. signal > signal_limit            (same sign as for open_buy)
 *   6. price - reference_price > distance_points * point
 *   7. under the same condition as open_buy:
 *      price - anchor_price > anchor_points * point
 * Example: the open_buy example with reference_price 96, change1 103 -> 101,
 * change2 50 -> 47, signal 150 and anchor_price 89 answers 1; with
 * signal_limit 200 instead of 0 it answers 0.
 */
ORVANTA_API int32_t ORVANTA_CALL open_sell(
    double price, double point, int32_t allowed, double reference_price,
    double change1_end, double change1_start, double change1_points,
    double change2_end, double change2_start, double change2_points,
    int32_t distance_points, double signal_limit, double signal,
    double signal_level, int32_t use_anchor, int32_t anchor_points,
    double anchor_price);

/* ---- Exit rules -------------------------------------------------------- */

/*
 * close_buy: 1 when all three hold, else 0. 52 bytes of arguments.
 *   1. signal > signal_level
 *   2. signal > signal_limit
 *   3. price - reference_price > distance_points * point
 * Example: price 105, signal_limit 0, signal 120, signal_level 100,
 * reference_price 100, distance_points 8, point 0.5: answers 1
 * (5 > 4); with distance_points 10 it answers 0 (5 is not above 5).
 */
ORVANTA_API int32_t ORVANTA_CALL close_buy(
    double price, double signal_limit, double signal, double signal_level,
    double reference_price, int32_t distance_points, double point);

/*
 * close_sell: the mirror of close_buy, same arguments, 52 bytes.
 *   1. signal < -signal_level
 *   2. signal < signal_limit            (not mirrored)
 *   3. (-distance_points) * point > price - reference_price:
 *      price lies more than distance_points points below reference_price
 */
ORVANTA_API int32_t ORVANTA_CALL close_sell(
    double price, double signal_limit, double signal, double signal_level,
    double reference_price, int32_t distance_points, double point);

/* ---- Shared counter ---------------------------------------------------- */

/*
 * One count for the whole process, shared by every caller; 0 at load, lost at
 * unload. Each call is one indivisible step. None takes arguments (0 bytes).
 *   quantity:  the current count.
 *   increment: one more, wrapping in 32 bits: 2147483647 + 1 = -2147483648.
 *   decrement: one less, but a negative result becomes 0; from -2147483648
 *              the subtraction wraps to 2147483647, which stays.
 */
ORVANTA_API int32_t ORVANTA_CALL quantity(void);
ORVANTA_API void ORVANTA_CALL increment(void);
ORVANTA_API void ORVANTA_CALL decrement(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANTA_H */
