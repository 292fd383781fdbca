/* Uses the installed header from C and calls the installed library. */
#include <stdio.h>

#include <orvanta.h>

int main(void) {
    int failures = 0;
    if (open_buy(100, 0.5, 1, 104, 103, 101, 3, 50, 47, 5, 7, 0, -150, 100, 1, 20, 111) != 1) ++failures;
    if (close_buy(105, 0, 120, 100, 100, 10, 0.5) != 0) ++failures;
    if (can_trade(1349049600u, 0, 0, 0, 1, 1, 1, 1) != 0) ++failures; /* Monday 2012-10-01 */
    increment();
    if (quantity() != 1) ++failures;
    printf(failures == 0 ? "consumer: ok\n" : "consumer: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
