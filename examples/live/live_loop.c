/*
 * live_loop.c: a trading program's loop around Orvanta's rules, as a host of
 * the library. It loads the library as a terminal loads it (Orvanta.dll by
 * name with LoadLibraryW and GetProcAddress on Windows, liborvanta.so with
 * dlopen and dlsym elsewhere), reads a feed of bars, and at every bar asks
 * the rules what the backtest's loop asks them (docs/backtest.md, "The loop,
 * exactly"), one call per question, one position at a time. It writes the
 * trades (the columns of `orvanta backtest`) and a journal: every call made
 * with its answer, and every order event.
 *
 * Copy it into a trading program: where it reads a bar from the feed, the
 * program takes the terminal's bar; where it fills an order at a price, the
 * program sends the order; the journal stays as it is, for `orvanta replay
 * --journal` and `orvanta reconcile`.
 *
 *   live_loop BARS.csv --point POINT [--entry NAME=VALUE,...] [--exit ...]
 *             [--calendar ...] [--hours ...] [--max_positions N] [--sides buy,sell]
 *             [--stop_loss P] [--take_profit P] [--trailing_stop P] [--max_hold S]
 *             [--slippage P] [--fill close|next_open] [--account NAME=VALUE,...]
 *             [--journal FILE] [--trades FILE] [--library PATH]
 *
 * Plain C11; no header of the project: the functions' types are declared
 * here as include/orvanta.h declares them.
 */
#if defined(_WIN32)
/* printf and strtod that write and read every double exactly. */
#define __USE_MINGW_ANSI_STDIO 1
#endif
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define RULE_CALL __stdcall
#else
#include <dlfcn.h>
#define RULE_CALL
#endif

/* ---- The library's functions, as include/orvanta.h declares them ---------------- */

typedef int32_t(RULE_CALL *CanTrade)(uint32_t server_time, int32_t use_weekday_filter, int32_t blocked_weekday1,
                                     int32_t blocked_weekday2, int32_t use_month_start_filter, double lot_size,
                                     double traded_volume, double account_balance);
typedef int32_t(RULE_CALL *CanOpen)(uint32_t server_time, int32_t day_after, int32_t day_before, int32_t use_hours,
                                    int32_t use_window1, int32_t window1_start, int32_t window1_end,
                                    int32_t use_window2, int32_t window2_start, int32_t window2_end,
                                    int32_t use_window3, int32_t window3_start, int32_t window3_end);
typedef int32_t(RULE_CALL *OpenRule)(double price, double point, int32_t allowed, double reference_price,
                                     double change1_end, double change1_start, double change1_points,
                                     double change2_end, double change2_start, double change2_points,
                                     int32_t distance_points, double signal_limit, double signal, double signal_level,
                                     int32_t use_anchor, int32_t anchor_points, double anchor_price);
typedef int32_t(RULE_CALL *CloseRule)(double price, double signal_limit, double signal, double signal_level,
                                      double reference_price, int32_t distance_points, double point);

static CanTrade can_trade;
static CanOpen can_open;
static OpenRule open_buy, open_sell;
static CloseRule close_buy, close_sell;

static void fail(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fputs("live_loop: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
    exit(2);
}

static void *allocate(size_t count, size_t size) {
    void *memory = calloc(count == 0 ? 1 : count, size);
    if (memory == NULL) fail("out of memory");
    return memory;
}

static void *grow(void *memory, size_t *capacity, size_t size) {
    *capacity = *capacity == 0 ? 16 : *capacity * 2;
    memory = realloc(memory, *capacity * size);
    if (memory == NULL) fail("out of memory");
    return memory;
}

/* Each export by its plain name, as a terminal's program imports it. */
static void load_library(const char *path) {
#if defined(_WIN32)
    HMODULE library;
    if (path != NULL) {
        library = LoadLibraryA(path);
    } else {
        library = LoadLibraryW(L"Orvanta.dll");
    }
    if (library == NULL) fail("cannot load %s", path != NULL ? path : "Orvanta.dll");
#define FIND(variable, name)                                                          \
    do {                                                                              \
        FARPROC found = GetProcAddress(library, name);                                \
        if (found == NULL) fail("the library exports no %s", name);                  \
        memcpy(&variable, &found, sizeof variable);                                  \
    } while (0)
#else
    void *library = dlopen(path != NULL ? path : "liborvanta.so", RTLD_NOW);
    if (library == NULL) fail("cannot load %s: %s", path != NULL ? path : "liborvanta.so", dlerror());
#define FIND(variable, name)                                                          \
    do {                                                                              \
        void *found = dlsym(library, name);                                           \
        if (found == NULL) fail("the library exports no %s", name);                  \
        memcpy(&variable, &found, sizeof variable);                                  \
    } while (0)
#endif
    FIND(can_trade, "can_trade");
    FIND(can_open, "can_open");
    FIND(open_buy, "open_buy");
    FIND(open_sell, "open_sell");
    FIND(close_buy, "close_buy");
    FIND(close_sell, "close_sell");
#undef FIND
}

/* NaN and infinity, told by comparisons alone (the C library's macros take
   a float path on some platforms, where a double would be converted). */
static int is_nan(double x) { return x != x; }
static int is_infinite(double x) { return !is_nan(x) && x - x != 0; }

/* ---- Numbers as text ------------------------------------------------------------- */

/* The shortest text that reads back as the same double (at most 17 digits);
   NaN as "nan", which `orvanta replay` reads back. */
static const char *number_text(double value, char text[40]) {
    if (is_nan(value)) return strcpy(text, "nan");
    if (is_infinite(value)) return strcpy(text, value > 0 ? "inf" : "-inf");
    for (int digits = 15; digits <= 17; ++digits) {
        snprintf(text, 40, "%.*g", digits, value);
        if (strtod(text, NULL) == value) break;
    }
    return text;
}

/* The same, but empty for NaN (a trade's close while open, a level not given). */
static const char *cell_text(double value, char text[40]) {
    if (is_nan(value)) {
        text[0] = '\0';
        return text;
    }
    return number_text(value, text);
}

static int read_number(const char *text, double *value) {
    char *end;
    errno = 0;
    *value = strtod(text, &end);
    return end != text && *end == '\0' && errno != ERANGE;
}

/* ---- The feed: a CSV file of bars, every column read as doubles ---------------------- */

struct feed {
    size_t columns, rows;
    char **names;
    double **values; /* values[column][row]; an empty cell is NaN */
};

static char *read_line(FILE *file) {
    size_t size = 0, capacity = 0;
    char *line = NULL;
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
        if (size + 1 >= capacity) line = grow(line, &capacity, 1);
        line[size++] = (char)c;
    }
    if (c == EOF && size == 0) {
        free(line);
        return NULL;
    }
    if (line == NULL) line = allocate(1, 1);
    if (size > 0 && line[size - 1] == '\r') --size;
    line[size] = '\0';
    return line;
}

/* The fields of one line, split at commas in place (no quoted fields). */
static size_t split_fields(char *line, char ***fields, size_t *capacity) {
    size_t count = 0;
    for (char *field = line;;) {
        if (count >= *capacity) *fields = grow(*fields, capacity, sizeof **fields);
        (*fields)[count++] = field;
        char *comma = strchr(field, ',');
        if (comma == NULL) break;
        *comma = '\0';
        field = comma + 1;
    }
    return count;
}

static struct feed read_feed(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) fail("cannot open %s", path);
    struct feed feed = {0, 0, NULL, NULL};
    char **fields = NULL;
    size_t field_capacity = 0, row_capacity = 0;
    char *header = read_line(file);
    if (header == NULL) fail("%s: no header row", path);
    feed.columns = split_fields(header, &fields, &field_capacity);
    feed.names = allocate(feed.columns, sizeof *feed.names);
    feed.values = allocate(feed.columns, sizeof *feed.values);
    for (size_t c = 0; c < feed.columns; ++c) feed.names[c] = fields[c];
    size_t line_number = 1;
    for (char *line; (line = read_line(file)) != NULL; free(line)) {
        ++line_number;
        if (line[0] == '\0') continue;
        const size_t count = split_fields(line, &fields, &field_capacity);
        if (count != feed.columns) fail("%s:%zu: %zu fields, not %zu", path, line_number, count, feed.columns);
        if (feed.rows == row_capacity) {
            row_capacity = row_capacity == 0 ? 1024 : row_capacity * 2;
            for (size_t c = 0; c < feed.columns; ++c) {
                feed.values[c] = realloc(feed.values[c], row_capacity * sizeof(double));
                if (feed.values[c] == NULL) fail("out of memory");
            }
        }
        for (size_t c = 0; c < feed.columns; ++c) {
            double value = NAN;
            if (fields[c][0] != '\0' && !read_number(fields[c], &value))
                fail("%s:%zu: column %s: '%s' is not a number", path, line_number, feed.names[c], fields[c]);
            feed.values[c][feed.rows] = value;
        }
        ++feed.rows;
    }
    fclose(file);
    free(fields);
    return feed;
}

static const double *feed_column(const struct feed *feed, const char *name) {
    for (size_t c = 0; c < feed->columns; ++c)
        if (strcmp(feed->names[c], name) == 0) return feed->values[c];
    return NULL;
}

/* ---- The rules' arguments: each from a column, a value, or the loop --------------------- */

enum kind { REAL, WHOLE, CLOCK };
enum source { FROM_VALUE, FROM_COLUMN, FROM_LOOP, FROM_PRICE, FROM_POINT, FROM_CLOCK };

struct argument {
    const char *name;
    enum kind kind;
};

static const struct argument calendar_arguments[] = {
    {"server_time", CLOCK},          {"use_weekday_filter", WHOLE}, {"blocked_weekday1", WHOLE},
    {"blocked_weekday2", WHOLE},     {"use_month_start_filter", WHOLE}, {"lot_size", REAL},
    {"traded_volume", REAL},         {"account_balance", REAL}};
static const struct argument hours_arguments[] = {
    {"server_time", CLOCK},   {"day_after", WHOLE},     {"day_before", WHOLE},  {"use_hours", WHOLE},
    {"use_window1", WHOLE},   {"window1_start", WHOLE}, {"window1_end", WHOLE}, {"use_window2", WHOLE},
    {"window2_start", WHOLE}, {"window2_end", WHOLE},   {"use_window3", WHOLE}, {"window3_start", WHOLE},
    {"window3_end", WHOLE}};
static const struct argument entry_arguments[] = {
    {"price", REAL},          {"point", REAL},          {"allowed", WHOLE},        {"reference_price", REAL},
    {"change1_end", REAL},    {"change1_start", REAL},  {"change1_points", REAL},  {"change2_end", REAL},
    {"change2_start", REAL},  {"change2_points", REAL}, {"distance_points", WHOLE}, {"signal_limit", REAL},
    {"signal", REAL},         {"signal_level", REAL},   {"use_anchor", WHOLE},     {"anchor_points", WHOLE},
    {"anchor_price", REAL}};
static const struct argument exit_arguments[] = {
    {"price", REAL},           {"signal_limit", REAL},     {"signal", REAL}, {"signal_level", REAL},
    {"reference_price", REAL}, {"distance_points", WHOLE}, {"point", REAL}};
#define COUNT(table) (sizeof(table) / sizeof((table)[0]))
enum { ENTRY_ALLOWED = 2, ENTRY_ANCHOR_PRICE = 16, EXIT_REFERENCE_PRICE = 4, MOST_ARGUMENTS = 17 };

struct binding {
    enum source source;
    const double *column;
    double value;
};

struct rule_group {
    const char *option; /* entry, exit, calendar, hours */
    const struct argument *arguments;
    size_t count;
    struct binding bindings[MOST_ARGUMENTS];
    int used;                   /* a filter is asked only when its option is given */
    char *items[64];            /* NAME=VALUE as given */
    size_t item_count;
};

static void add_items(struct rule_group *group, const char *text) {
    group->used = 1;
    char *copy = allocate(strlen(text) + 1, 1);
    strcpy(copy, text);
    for (char *item = strtok(copy, ","); item != NULL; item = strtok(NULL, ",")) {
        if (group->item_count == COUNT(group->items)) fail("--%s: too many arguments", group->option);
        group->items[group->item_count++] = item;
    }
}

/* Each argument bound as `orvanta backtest` binds it: NAME=VALUE given (a
   column of the feed when VALUE names one), else the loop's own (`loop`), else
   the column of its own name; price, point and server_time are the bars'. */
static void bind_group(struct rule_group *group, const struct feed *feed, const char *const *loop_supplied,
                       size_t loop_count) {
    for (size_t a = 0; a < group->count; ++a) {
        const char *name = group->arguments[a].name;
        struct binding *binding = &group->bindings[a];
        const char *given = NULL;
        for (size_t i = 0; i < group->item_count; ++i) {
            const char *equals = strchr(group->items[i], '=');
            if (equals == NULL) fail("--%s: '%s' is not NAME=VALUE", group->option, group->items[i]);
            if ((size_t)(equals - group->items[i]) == strlen(name) && strncmp(group->items[i], name, strlen(name)) == 0)
                given = equals + 1;
        }
        int from_loop = 0;
        for (size_t l = 0; l < loop_count; ++l) from_loop = from_loop || strcmp(loop_supplied[l], name) == 0;
        if (strcmp(name, "price") == 0) {
            binding->source = FROM_PRICE;
        } else if (strcmp(name, "point") == 0) {
            binding->source = FROM_POINT;
        } else if (strcmp(name, "server_time") == 0) {
            binding->source = FROM_CLOCK;
        } else if (given != NULL && feed_column(feed, given) != NULL) {
            binding->source = FROM_COLUMN;
            binding->column = feed_column(feed, given);
        } else if (given != NULL) {
            binding->source = FROM_VALUE;
            if (!read_number(given, &binding->value))
                fail("--%s %s: '%s' is neither a number nor a column", group->option, name, given);
        } else if (from_loop) {
            binding->source = FROM_LOOP;
        } else if (feed_column(feed, name) != NULL) {
            binding->source = FROM_COLUMN;
            binding->column = feed_column(feed, name);
        } else {
            fail("--%s: %s is neither given as NAME=VALUE nor a column of the bars", group->option, name);
        }
    }
}

/* ---- The settings beside the rules ---------------------------------------------------- */

struct account {
    int given;
    double point_value, lot, commission, swap_buy, swap_sell, deposit;
    int triple_day;     /* -1: none */
    unsigned swap_days; /* bit d: weekday d, 0 Sunday */
    double margin, leverage, contract_size, margin_call, stop_out, risk, lot_step, min_lot, max_lot; /* NaN: none */
};

struct settings {
    double point;
    long long max_positions;
    int buy_side, sell_side;
    double stop_loss, take_profit, trailing_stop, slippage; /* points; NaN: not given */
    long long max_hold;                                      /* seconds; 0: not given */
    int next_open;
    struct account account;
};

static double option_number(const char *option, const char *text) {
    double value;
    if (!read_number(text, &value)) fail("--%s: '%s' is not a number", option, text);
    return value;
}

static void set_account_field(struct account *account, const char *name, const char *text) {
    account->given = 1;
    if (strcmp(name, "triple_day") == 0) {
        account->triple_day = strcmp(text, "none") == 0 ? -1 : (int)option_number("account triple_day", text);
    } else if (strcmp(name, "swap_days") == 0) {
        account->swap_days = 0;
        if (strcmp(text, "none") != 0)
            for (const char *digit = text; *digit != '\0'; ++digit) {
                if (*digit < '0' || *digit > '6') fail("--account swap_days: '%s' is not weekdays as digits", text);
                account->swap_days |= 1U << (unsigned)(*digit - '0');
            }
    } else {
        static const char *const names[] = {"point_value", "lot",       "commission",    "swap_buy",    "swap_sell",
                                            "deposit",     "margin",    "leverage",      "contract_size", "margin_call",
                                            "stop_out",    "risk",      "lot_step",      "min_lot",     "max_lot"};
        double *const fields[] = {&account->point_value, &account->lot,      &account->commission,
                                  &account->swap_buy,    &account->swap_sell, &account->deposit,
                                  &account->margin,      &account->leverage, &account->contract_size,
                                  &account->margin_call, &account->stop_out, &account->risk,
                                  &account->lot_step,    &account->min_lot,  &account->max_lot};
        for (size_t f = 0; f < COUNT(names); ++f)
            if (strcmp(name, names[f]) == 0) {
                *fields[f] = strcmp(text, "none") == 0 ? (double)NAN : option_number(name, text);
                return;
            }
        fail("--account: no field '%s'", name);
    }
}

/* ---- The journal: every call with its answer, every order event ------------------------ */

/* The columns, found by name by its readers: the row's kind, its bar, the
   call and its answer, every rule's arguments under their own names, then the
   order events' fields. */
static const char *const journal_columns[] = {
    "kind",          "bar",           "server_time",    "function",         "answer",
    "use_weekday_filter", "blocked_weekday1", "blocked_weekday2", "use_month_start_filter", "lot_size",
    "traded_volume", "account_balance", "day_after",    "day_before",       "use_hours",
    "use_window1",   "window1_start", "window1_end",    "use_window2",      "window2_start",
    "window2_end",   "use_window3",   "window3_start",  "window3_end",      "price",
    "point",         "allowed",       "reference_price", "change1_end",     "change1_start",
    "change1_points", "change2_end",  "change2_start",  "change2_points",   "distance_points",
    "signal_limit",  "signal",        "signal_level",   "use_anchor",       "anchor_points",
    "anchor_price",  "event",         "side",           "ticket",           "fill_price",
    "lots",          "stop_price",    "take_price",     "reason"};
enum { JOURNAL_COLUMNS = COUNT(journal_columns) };

static FILE *journal;
static char journal_cells[JOURNAL_COLUMNS][40];

static void journal_clear(void) {
    for (size_t c = 0; c < JOURNAL_COLUMNS; ++c) journal_cells[c][0] = '\0';
}

static void journal_set(const char *column, const char *text) {
    for (size_t c = 0; c < JOURNAL_COLUMNS; ++c)
        if (strcmp(journal_columns[c], column) == 0) {
            snprintf(journal_cells[c], sizeof journal_cells[c], "%s", text);
            return;
        }
    fail("no journal column %s", column);
}

static void journal_set_number(const char *column, double value) {
    char text[40];
    journal_set(column, number_text(value, text));
}

static void journal_set_whole(const char *column, long long value) {
    char text[40];
    snprintf(text, sizeof text, "%lld", value);
    journal_set(column, text);
}

static void journal_write(void) {
    if (journal == NULL) return;
    for (size_t c = 0; c < JOURNAL_COLUMNS; ++c) fprintf(journal, "%s%s", c == 0 ? "" : ",", journal_cells[c]);
    fputc('\n', journal);
}

/* A call row: the function, its arguments in their columns, its answer. */
static void journal_call(size_t bar, uint32_t server_time, const char *function, const struct argument *arguments,
                         size_t count, const double *values, int32_t answer) {
    journal_clear();
    journal_set("kind", "call");
    journal_set_whole("bar", (long long)bar);
    journal_set_whole("server_time", server_time);
    journal_set("function", function);
    journal_set_whole("answer", answer);
    for (size_t a = 0; a < count; ++a) {
        if (arguments[a].kind == REAL)
            journal_set_number(arguments[a].name, values[a]);
        else if (arguments[a].kind == WHOLE)
            journal_set_whole(arguments[a].name, (long long)(int32_t)values[a]);
    }
    journal_write();
}

/* ---- Positions, orders and trades ------------------------------------------------------ */

enum reason { NOT_CLOSING, RULE, STOP_LOSS, TRAILING_STOP, TAKE_PROFIT, MAX_HOLD, STOP_OUT };
static const char *const reason_names[] = {"open",        "rule",     "stop_loss", "trailing_stop",
                                           "take_profit", "max_hold", "stop_out"};

struct position {
    int buy;
    size_t trade; /* its trade; its ticket is trade + 1 */
    size_t open_row;
    uint32_t open_time;
    long long open_day;
    double open_price, lots, margin;
    double stop, take; /* grid ticks; NaN: none */
    double best;       /* the trailing stop's best price since the open */
    enum reason closing; /* a close answered, waiting for the next bar's open */
};

struct trade {
    int buy;
    size_t open_row, close_row; /* close_row: SIZE_MAX while open */
    uint32_t open_time, close_time;
    double open_price, close_price, points, swap_points, stop_price, take_price, lots;
    enum reason reason;
};

struct pending_entry {
    int buy;
    double lots, margin;
};

struct loop {
    struct settings settings;
    const struct feed *feed;
    const double *price, *spread_points, *high, *low, *open;
    const double *clock;
    struct rule_group entry, exit, calendar, hours;
    struct position *positions; /* open, in the order they opened */
    size_t position_count, position_capacity;
    struct pending_entry *pending;
    size_t pending_count, pending_capacity;
    struct trade *trades;
    size_t trade_count, trade_capacity;
    double realised_money;
    double last_bid, last_ask;
};

/* x on the price grid: round(x / point), halves away from zero. */
static double ticks(double x, double point) { return round(x / point); }

static int weekday_of_day(long long day) { return (int)((day + 4) % 7); } /* 1970-01-01 was a Thursday */

/* Swap's charges for the midnights from open_day's to the one before day:
   each that ends one of swap_days once, the triple day's three times. */
static long long swap_charges(const struct account *account, long long open_day, long long day) {
    long long charges = 0;
    for (long long d = open_day; d < day; ++d) {
        const int weekday = weekday_of_day(d);
        if (((account->swap_days >> (unsigned)weekday) & 1U) == 0) continue;
        charges += weekday == account->triple_day ? 3 : 1;
    }
    return charges;
}

static double swap_points_of(const struct loop *loop, const struct position *position, long long day) {
    const struct account *account = &loop->settings.account;
    if (!account->given) return 0.0;
    const double per_night = position->buy ? account->swap_buy : account->swap_sell;
    if (per_night == 0) return 0.0;
    return per_night * (double)swap_charges(account, position->open_day, day);
}

/* A position's money so far: its points and swap at the point's value, less
   the commission of its opening. */
static double money_so_far(const struct loop *loop, const struct position *position, long long day) {
    const struct account *account = &loop->settings.account;
    const double change = position->buy ? loop->last_bid - position->open_price : position->open_price - loop->last_ask;
    return (change / loop->settings.point + swap_points_of(loop, position, day)) *
               (account->point_value * position->lots) -
           account->commission * position->lots;
}

/* The equity in money, the deposit left out. */
static double money_now(const struct loop *loop, long long day) {
    double money = loop->realised_money;
    for (size_t p = 0; p < loop->position_count; ++p) money += money_so_far(loop, &loop->positions[p], day);
    return money;
}

static int keeps_margin(const struct account *account) {
    return account->given && (!is_nan(account->margin) || !is_nan(account->leverage));
}

static double margin_of_lot(const struct account *account, double open_price) {
    return !is_nan(account->margin) ? account->margin : account->contract_size * open_price / account->leverage;
}

/* A fill at market, `slippage` points against the trader. */
static double opening_at_market(const struct loop *loop, int buy, double price) {
    const double slip = loop->settings.slippage * loop->settings.point;
    return buy ? price + slip : price - slip;
}
static double closing_at_market(const struct loop *loop, int buy, double price) {
    const double slip = loop->settings.slippage * loop->settings.point;
    return buy ? price - slip : price + slip;
}

/* The stop in force: the nearer of the fixed level and the trailing one
   (ticks, NaN for none); *trailing says which. */
static double stop_in_force(const struct loop *loop, const struct position *position, int *trailing) {
    double stop = position->stop;
    *trailing = 0;
    if (!is_nan(loop->settings.trailing_stop)) {
        const double trail = loop->settings.trailing_stop * loop->settings.point;
        const double follow =
            ticks(position->buy ? position->best - trail : position->best + trail, loop->settings.point);
        if (is_nan(stop) || (position->buy ? follow > stop : follow < stop)) {
            stop = follow;
            *trailing = 1;
        }
    }
    return stop;
}

static void journal_order(const struct loop *loop, const char *event, size_t bar, const struct position *position,
                          double fill_price, enum reason reason) {
    int trailing;
    const double stop = stop_in_force(loop, position, &trailing);
    journal_clear();
    journal_set("kind", "order");
    journal_set_whole("bar", (long long)bar);
    journal_set_whole("server_time", (uint32_t)loop->clock[bar]);
    journal_set("event", event);
    journal_set("side", position->buy ? "buy" : "sell");
    journal_set_whole("ticket", (long long)position->trade + 1);
    if (!is_nan(fill_price)) journal_set_number("fill_price", fill_price);
    journal_set_number("lots", position->lots);
    if (!is_nan(stop)) journal_set_number("stop_price", stop * loop->settings.point);
    if (!is_nan(position->take)) journal_set_number("take_price", position->take * loop->settings.point);
    if (strcmp(event, "close") == 0) journal_set("reason", reason_names[reason]);
    journal_write();
}

/* Opens a position at `fill`; `closing_side` (its bid for a buy, ask for a
   sell, at the fill) starts its trailing stop's best price. */
static void open_position(struct loop *loop, int buy, size_t bar, double fill, double lots, double margin,
                          double closing_side) {
    const struct settings *s = &loop->settings;
    if (loop->position_count == loop->position_capacity)
        loop->positions = grow(loop->positions, &loop->position_capacity, sizeof *loop->positions);
    if (loop->trade_count == loop->trade_capacity)
        loop->trades = grow(loop->trades, &loop->trade_capacity, sizeof *loop->trades);
    struct position *position = &loop->positions[loop->position_count++];
    position->buy = buy;
    position->trade = loop->trade_count;
    position->open_row = bar;
    position->open_time = (uint32_t)loop->clock[bar];
    position->open_day = (long long)(position->open_time / 86400U);
    position->open_price = fill;
    position->lots = lots;
    position->margin = margin;
    /* Its levels on the grid, from its open price. */
    position->stop = ticks(buy ? fill - s->stop_loss * s->point : fill + s->stop_loss * s->point, s->point);
    position->take = ticks(buy ? fill + s->take_profit * s->point : fill - s->take_profit * s->point, s->point);
    position->best = closing_side;
    position->closing = NOT_CLOSING;
    int trailing;
    const double stop = stop_in_force(loop, position, &trailing);
    struct trade *trade = &loop->trades[loop->trade_count++];
    *trade = (struct trade){buy,  bar,  SIZE_MAX, position->open_time, 0, fill, NAN, NAN, 0.0,
                            stop * s->point, position->take * s->point, lots, NOT_CLOSING};
    journal_order(loop, "open", bar, position, fill, NOT_CLOSING);
}

static void close_position(struct loop *loop, const struct position *position, size_t bar, double fill,
                           enum reason reason) {
    const struct settings *s = &loop->settings;
    const long long day = (long long)((uint32_t)loop->clock[bar] / 86400U);
    const double points = position->buy ? (fill - position->open_price) / s->point
                                        : (position->open_price - fill) / s->point;
    const double swap = swap_points_of(loop, position, day);
    if (s->account.given)
        loop->realised_money += (points + swap) * (s->account.point_value * position->lots) -
                                2.0 * (s->account.commission * position->lots);
    struct trade *trade = &loop->trades[position->trade];
    trade->close_row = bar;
    trade->close_time = (uint32_t)loop->clock[bar];
    trade->close_price = fill;
    trade->points = points;
    trade->swap_points = swap;
    trade->reason = reason;
    journal_order(loop, "close", bar, position, fill, reason);
}

/* ---- Asking the rules: one call each, journaled ------------------------------------------ */

static double argument_value(const struct loop *loop, const struct binding *binding, size_t bar) {
    switch (binding->source) {
        case FROM_COLUMN: return binding->column[bar];
        case FROM_PRICE: return loop->price[bar];
        case FROM_POINT: return loop->settings.point;
        case FROM_CLOCK: return loop->clock[bar];
        case FROM_VALUE:
        case FROM_LOOP: break;
    }
    return binding->value;
}

static void group_values(const struct loop *loop, const struct rule_group *group, size_t bar, double *values) {
    for (size_t a = 0; a < group->count; ++a) values[a] = argument_value(loop, &group->bindings[a], bar);
}

static int32_t whole(double value) { return (int32_t)value; }

static int ask_can_trade(const struct loop *loop, size_t bar) {
    double v[MOST_ARGUMENTS];
    group_values(loop, &loop->calendar, bar, v);
    const int32_t answer = can_trade((uint32_t)v[0], whole(v[1]), whole(v[2]), whole(v[3]), whole(v[4]), v[5], v[6],
                                     v[7]);
    journal_call(bar, (uint32_t)loop->clock[bar], "can_trade", calendar_arguments, COUNT(calendar_arguments), v,
                 answer);
    return answer == 1;
}

static int ask_can_open(const struct loop *loop, size_t bar) {
    double v[MOST_ARGUMENTS];
    group_values(loop, &loop->hours, bar, v);
    const int32_t answer = can_open((uint32_t)v[0], whole(v[1]), whole(v[2]), whole(v[3]), whole(v[4]), whole(v[5]),
                                    whole(v[6]), whole(v[7]), whole(v[8]), whole(v[9]), whole(v[10]), whole(v[11]),
                                    whole(v[12]));
    journal_call(bar, (uint32_t)loop->clock[bar], "can_open", hours_arguments, COUNT(hours_arguments), v, answer);
    return answer == 1;
}

static int ask_close(const struct loop *loop, const struct position *position, size_t bar) {
    double v[MOST_ARGUMENTS];
    group_values(loop, &loop->exit, bar, v);
    if (loop->exit.bindings[EXIT_REFERENCE_PRICE].source == FROM_LOOP) v[EXIT_REFERENCE_PRICE] = position->open_price;
    const int32_t answer = (position->buy ? close_buy : close_sell)(v[0], v[1], v[2], v[3], v[4], whole(v[5]), v[6]);
    journal_call(bar, (uint32_t)loop->clock[bar], position->buy ? "close_buy" : "close_sell", exit_arguments,
                 COUNT(exit_arguments), v, answer);
    return answer == 1;
}

static int ask_open(const struct loop *loop, int buy, size_t bar, int32_t allowed, double anchor_price) {
    double v[MOST_ARGUMENTS];
    group_values(loop, &loop->entry, bar, v);
    if (loop->entry.bindings[ENTRY_ALLOWED].source == FROM_LOOP) v[ENTRY_ALLOWED] = allowed;
    if (loop->entry.bindings[ENTRY_ANCHOR_PRICE].source == FROM_LOOP) v[ENTRY_ANCHOR_PRICE] = anchor_price;
    const int32_t answer = (buy ? open_buy : open_sell)(v[0], v[1], whole(v[2]), v[3], v[4], v[5], v[6], v[7], v[8],
                                                        v[9], whole(v[10]), v[11], v[12], v[13], whole(v[14]),
                                                        whole(v[15]), v[16]);
    journal_call(bar, (uint32_t)loop->clock[bar], buy ? "open_buy" : "open_sell", entry_arguments,
                 COUNT(entry_arguments), v, answer);
    return answer == 1;
}

/* ---- The protective levels at one bar ---------------------------------------------------- */

/* The bar as a position's closing side sees it: its price (a buy's bid, a
   sell's ask), its range (the bid's high and low, or the ask's) holding the
   price and the open, and its open (NaN: none). */
struct bar_prices {
    double close, high, low, open;
    int ranged;
};

static struct bar_prices bar_prices_of(const struct loop *loop, int buy, size_t bar) {
    const double spread = loop->spread_points != NULL ? loop->spread_points[bar] * loop->settings.point : 0.0;
    struct bar_prices p;
    p.close = buy ? loop->price[bar] : loop->price[bar] + spread;
    p.high = p.low = p.close;
    p.open = NAN;
    p.ranged = 0;
    if (loop->high == NULL) return p;
    const double side = buy ? 0.0 : spread;
    const double high = loop->high[bar] + side, low = loop->low[bar] + side;
    if (is_nan(high) || is_nan(low)) return p;
    p.ranged = 1;
    p.high = high > p.close ? high : p.close;
    p.low = low < p.close ? low : p.close;
    if (loop->open != NULL && !is_nan(loop->open[bar])) {
        p.open = loop->open[bar] + side;
        if (p.open > p.high) p.high = p.open;
        if (p.open < p.low) p.low = p.open;
    }
    return p;
}

/* Whether a price reaches a level on the grid: at or below it for a level
   below the price (a buy's stop, a sell's take-profit), at or above it else. */
static int reaches(const struct loop *loop, double price, double level, int below) {
    const double at = ticks(price, loop->settings.point);
    return below ? at <= level : at >= level;
}

/* Whether the bar reaches a level, and where it fills: at the open where the
   bar opened past it (a gap), at the bar's price where there is no range or
   the whole range lies past it without an open, else at the level. */
static int level_filled(const struct loop *loop, const struct bar_prices *p, double level, int below, double *fill) {
    if (is_nan(level) || !reaches(loop, below ? p->low : p->high, level, below)) return 0;
    if (!is_nan(p->open) && reaches(loop, p->open, level, below))
        *fill = p->open;
    else if (!p->ranged || (is_nan(p->open) && reaches(loop, below ? p->high : p->low, level, below)))
        *fill = p->close;
    else
        *fill = level * loop->settings.point;
    return 1;
}

/* 1.1 the stop and 1.2 the take-profit: the reason that closes the position
   at this bar (NOT_CLOSING for none) and its fill. */
static enum reason protective_exit(const struct loop *loop, const struct position *position, size_t bar,
                                   double *fill) {
    const int buy = position->buy;
    const struct bar_prices p = bar_prices_of(loop, buy, bar);
    int trailing;
    const double stop = stop_in_force(loop, position, &trailing);
    double take_fill = 0, stop_fill = 0;
    const int taken = level_filled(loop, &p, position->take, !buy, &take_fill);
    /* Both inside the bar: the worse, the stop, is assumed; but a bar that
       opened past the take-profit filled it at the open. */
    if (taken && !is_nan(p.open) && reaches(loop, p.open, position->take, !buy)) {
        *fill = take_fill;
        return TAKE_PROFIT;
    }
    if (level_filled(loop, &p, stop, buy, &stop_fill)) {
        *fill = closing_at_market(loop, buy, stop_fill);
        return trailing ? TRAILING_STOP : STOP_LOSS;
    }
    if (taken) {
        *fill = take_fill; /* a limit order: no slippage */
        return TAKE_PROFIT;
    }
    return NOT_CLOSING;
}

/* ---- The loop ------------------------------------------------------------------------------ */

static void remove_position(struct loop *loop, size_t index) {
    memmove(&loop->positions[index], &loop->positions[index + 1],
            (loop->position_count - index - 1) * sizeof *loop->positions);
    --loop->position_count;
}

static void run_bar(struct loop *loop, size_t bar) {
    const struct settings *s = &loop->settings;
    const struct account *account = &s->account;
    const double bid = loop->price[bar];
    const double ask = bid + (loop->spread_points != NULL ? loop->spread_points[bar] * s->point : 0.0);
    const uint32_t server_time = (uint32_t)loop->clock[bar];
    const long long day = (long long)(server_time / 86400U);
    /* A bar without a price opens and closes nothing: every rule would
       answer 0, and no level is asked. */
    if (is_nan(bid)) return;
    loop->last_bid = bid;
    loop->last_ask = ask;

    /* 0. fill="next_open": the orders the bar before answered fill at this
       bar's open (its price where it has none), the closes first. */
    if (s->next_open) {
        const int has_open = loop->open != NULL && !is_nan(loop->open[bar]);
        const double open_bid = has_open ? loop->open[bar] : bid;
        const double open_ask =
            has_open ? open_bid + (loop->spread_points != NULL ? loop->spread_points[bar] * s->point : 0.0) : ask;
        size_t kept = 0;
        for (size_t p = 0; p < loop->position_count; ++p) {
            const struct position position = loop->positions[p];
            if (position.closing == NOT_CLOSING) {
                loop->positions[kept++] = position;
                continue;
            }
            close_position(loop, &position, bar,
                           closing_at_market(loop, position.buy, position.buy ? open_bid : open_ask),
                           position.closing);
        }
        loop->position_count = kept;
        /* Each entry's margin was reserved at the bar that answered; it is
           held at its fill's price from now on. */
        for (size_t e = 0; e < loop->pending_count; ++e) {
            const struct pending_entry order = loop->pending[e];
            const double fill = opening_at_market(loop, order.buy, order.buy ? open_ask : open_bid);
            const double margin = keeps_margin(account) ? order.lots * margin_of_lot(account, fill) : 0.0;
            open_position(loop, order.buy, bar, fill, order.lots, margin, order.buy ? open_bid : open_ask);
        }
        loop->pending_count = 0;
    }

    /* 1. exits: every open position, oldest first, its protective exits and
       then its rule; the first that answers closes it. A position opened at
       this bar, or whose close waits for the next open, is not asked. */
    size_t kept = 0;
    for (size_t p = 0; p < loop->position_count; ++p) {
        struct position position = loop->positions[p];
        if (position.open_row == bar || position.closing != NOT_CLOSING) {
            loop->positions[kept++] = position;
            continue;
        }
        double fill = 0;
        /* 1.1 the stop, 1.2 the take-profit. */
        enum reason reason = protective_exit(loop, &position, bar, &fill);
        if (reason == NOT_CLOSING) {
            enum reason answered = NOT_CLOSING;
            /* 1.3 the holding time. */
            if (s->max_hold > 0 && (long long)server_time - (long long)position.open_time >= s->max_hold)
                answered = MAX_HOLD;
            /* 1.4 the exit rule, close_buy for a buy, close_sell for a sell. */
            else if (ask_close(loop, &position, bar))
                answered = RULE;
            if (answered != NOT_CLOSING && s->next_open) {
                position.closing = answered; /* an order sent at the bar's close */
            } else if (answered != NOT_CLOSING) {
                reason = answered;
                fill = closing_at_market(loop, position.buy, position.buy ? bid : ask);
            }
        }
        if (reason == NOT_CLOSING) {
            loop->positions[kept++] = position;
            continue;
        }
        close_position(loop, &position, bar, fill, reason);
    }
    loop->position_count = kept;

    /* 2. stop-out: while the margin level (the equity over the margin held,
       in %) is at or below stop_out, the position losing most closes at the
       bar's price (the oldest of equals). */
    if (keeps_margin(account)) {
        while (loop->position_count > 0) {
            double used = 0;
            for (size_t p = 0; p < loop->position_count; ++p) used += loop->positions[p].margin;
            if (!(used > 0)) break;
            const double level = (account->deposit + money_now(loop, day)) / used * 100.0;
            if (!(level <= account->stop_out)) break;
            size_t worst = 0;
            double lowest = money_so_far(loop, &loop->positions[0], day);
            for (size_t p = 1; p < loop->position_count; ++p) {
                const double money = money_so_far(loop, &loop->positions[p], day);
                if (money < lowest) lowest = money, worst = p;
            }
            const struct position position = loop->positions[worst];
            close_position(loop, &position, bar, closing_at_market(loop, position.buy, position.buy ? bid : ask),
                           STOP_OUT);
            remove_position(loop, worst);
        }
    }

    /* 3. entries, when the filters given let the bar trade: can_trade, then
       can_open. */
    int may_trade = 1;
    if (loop->calendar.used) may_trade = ask_can_trade(loop, bar);
    if (may_trade && loop->hours.used) may_trade = ask_can_open(loop, bar);
    for (int side = 0; may_trade && side < 2; ++side) {
        /* 3. entries: buy first, then sell. */
        const int buy = side == 0;
        if (buy ? !s->buy_side : !s->sell_side) continue;
        /* allowed: the side has room; anchor_price: its latest open price.
           A position whose close waits counts for neither. */
        long long open_here = 0;
        double latest = 0.0;
        for (size_t p = 0; p < loop->position_count; ++p)
            if (loop->positions[p].buy == buy && loop->positions[p].closing == NOT_CLOSING)
                ++open_here, latest = loop->positions[p].open_price;
        if (!ask_open(loop, buy, bar, open_here < s->max_positions ? 1 : 0, open_here > 0 ? latest : 0.0)) continue;
        const double fill = opening_at_market(loop, buy, buy ? ask : bid);
        double lots = account->given ? account->lot : 1.0;
        double margin = 0;
        if (account->given) {
            /* The equity at this bar: its exits, its stop-outs and an entry
               before this one made. */
            const double equity = account->deposit + money_now(loop, day);
            if (!is_nan(account->risk)) {
                /* Sizing: risk x equity lost at the stop, down to whole steps. */
                const double distance = is_nan(s->stop_loss) ? s->trailing_stop : s->stop_loss;
                const double wanted = account->risk * equity / (distance * account->point_value);
                const double steps = floor(wanted / account->lot_step + 1e-9);
                lots = steps * account->lot_step;
                if (lots > account->max_lot) lots = account->max_lot;
                if (!(lots >= account->min_lot)) continue; /* below the least lot: not opened */
            }
            if (keeps_margin(account)) {
                /* The free margin: the equity less the margin of the positions
                   that stay and of the entries that wait. */
                double used = 0;
                for (size_t p = 0; p < loop->position_count; ++p)
                    if (loop->positions[p].closing == NOT_CLOSING) used += loop->positions[p].margin;
                for (size_t e = 0; e < loop->pending_count; ++e) used += loop->pending[e].margin;
                margin = lots * margin_of_lot(account, fill);
                if (!(margin <= equity - used)) continue; /* refused: the free margin cannot cover it */
            }
        }
        if (s->next_open) {
            if (loop->pending_count == loop->pending_capacity)
                loop->pending = grow(loop->pending, &loop->pending_capacity, sizeof *loop->pending);
            loop->pending[loop->pending_count++] = (struct pending_entry){buy, lots, margin};
            continue;
        }
        open_position(loop, buy, bar, fill, lots, margin, buy ? bid : ask);
    }

    /* The trailing stops' best prices, after the bar's exits: a buy's the
       bid's high, a sell's the ask's low. A stop in force that moves is an
       order event of its own (the broker's stop order modified). */
    if (!is_nan(s->trailing_stop)) {
        for (size_t p = 0; p < loop->position_count; ++p) {
            struct position *position = &loop->positions[p];
            if (position->open_row == bar) continue;
            int trailing;
            const double before = stop_in_force(loop, position, &trailing);
            const struct bar_prices prices = bar_prices_of(loop, position->buy, bar);
            if (position->buy ? prices.high > position->best : prices.low < position->best)
                position->best = position->buy ? prices.high : prices.low;
            if (stop_in_force(loop, position, &trailing) != before) journal_order(loop, "levels", bar, position, NAN, 0);
        }
    }
}

/* ---- The trades, as `orvanta backtest` writes them ---------------------------------------- */

static void write_trades(FILE *out, const struct loop *loop) {
    const struct account *account = &loop->settings.account;
    fputs("side,open_row,open_time,open_price,close_row,close_time,close_price,points,swap_points,reason,stop_price,"
          "take_price",
          out);
    fputs(account->given ? ",lots,money\n" : "\n", out);
    for (size_t t = 0; t < loop->trade_count; ++t) {
        const struct trade *trade = &loop->trades[t];
        const int open = trade->close_row == SIZE_MAX;
        char a[40], b[40], c[40], d[40], e[40], f[40];
        fprintf(out, "%s,%zu,%lu,%s,", trade->buy ? "buy" : "sell", trade->open_row, (unsigned long)trade->open_time,
                cell_text(trade->open_price, a));
        if (open)
            fputs(",,", out);
        else
            fprintf(out, "%zu,%lu,", trade->close_row, (unsigned long)trade->close_time);
        fprintf(out, "%s,%s,%s,%s,%s,%s", cell_text(open ? (double)NAN : trade->close_price, b), cell_text(trade->points, c),
                cell_text(trade->swap_points, d), reason_names[trade->reason], cell_text(trade->stop_price, e),
                cell_text(trade->take_price, f));
        if (account->given) {
            const double sides = open ? 1.0 : 2.0;
            const double money = (trade->points + trade->swap_points) * (account->point_value * trade->lots) -
                                 sides * (account->commission * trade->lots);
            fprintf(out, ",%s,%s", cell_text(trade->lots, a), cell_text(money, b));
        }
        fputc('\n', out);
    }
}

/* ---- The options ---------------------------------------------------------------------- */

int main(int argc, char **argv) {
    struct loop loop;
    memset(&loop, 0, sizeof loop);
    struct settings *s = &loop.settings;
    s->point = NAN;
    s->max_positions = 1;
    s->buy_side = s->sell_side = 1;
    s->stop_loss = s->take_profit = s->trailing_stop = NAN;
    s->slippage = 0;
    /* orvanta.Account's defaults. */
    s->account = (struct account){.lot = 1, .deposit = 10000, .triple_day = 3, .swap_days = 0x3E /* Monday to Friday */,
                                  .margin = NAN, .leverage = NAN, .contract_size = NAN, .margin_call = 100,
                                  .stop_out = 50, .risk = NAN, .lot_step = 0.01, .min_lot = 0.01, .max_lot = 100};
    loop.entry = (struct rule_group){"entry", entry_arguments, COUNT(entry_arguments), {{0}}, 1, {0}, 0};
    loop.exit = (struct rule_group){"exit", exit_arguments, COUNT(exit_arguments), {{0}}, 1, {0}, 0};
    loop.calendar = (struct rule_group){"calendar", calendar_arguments, COUNT(calendar_arguments), {{0}}, 0, {0}, 0};
    loop.hours = (struct rule_group){"hours", hours_arguments, COUNT(hours_arguments), {{0}}, 0, {0}, 0};
    const char *bars_path = NULL, *journal_path = NULL, *trades_path = NULL, *library_path = NULL;
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        if (strncmp(option, "--", 2) != 0) {
            if (bars_path != NULL) fail("one file of bars, not '%s' too", option);
            bars_path = option;
            continue;
        }
        if (i + 1 >= argc) fail("%s needs a value", option);
        const char *value = argv[++i];
        const char *name = option + 2;
        if (strcmp(name, "point") == 0) s->point = option_number(name, value);
        else if (strcmp(name, "max_positions") == 0) {
            s->max_positions = (long long)option_number(name, value);
            if (s->max_positions < 1) fail("--max_positions: '%s' is not a whole number of at least 1", value);
        }
        else if (strcmp(name, "sides") == 0) {
            s->buy_side = strcmp(value, "buy") == 0 || strcmp(value, "buy,sell") == 0 || strcmp(value, "sell,buy") == 0;
            s->sell_side = strcmp(value, "sell") == 0 || strcmp(value, "buy,sell") == 0 || strcmp(value, "sell,buy") == 0;
            if (!s->buy_side && !s->sell_side) fail("--sides: '%s' is not buy, sell or buy,sell", value);
        } else if (strcmp(name, "stop_loss") == 0) s->stop_loss = option_number(name, value);
        else if (strcmp(name, "take_profit") == 0) s->take_profit = option_number(name, value);
        else if (strcmp(name, "trailing_stop") == 0) s->trailing_stop = option_number(name, value);
        else if (strcmp(name, "slippage") == 0) s->slippage = option_number(name, value);
        else if (strcmp(name, "max_hold") == 0) s->max_hold = (long long)option_number(name, value);
        else if (strcmp(name, "fill") == 0) {
            if (strcmp(value, "close") != 0 && strcmp(value, "next_open") != 0)
                fail("--fill: '%s' is not close or next_open", value);
            s->next_open = strcmp(value, "next_open") == 0;
        } else if (strcmp(name, "account") == 0) {
            char *copy = allocate(strlen(value) + 1, 1);
            strcpy(copy, value);
            for (char *item = strtok(copy, ","); item != NULL; item = strtok(NULL, ",")) {
                char *equals = strchr(item, '=');
                if (equals == NULL) fail("--account: '%s' is not NAME=VALUE", item);
                *equals = '\0';
                set_account_field(&s->account, item, equals + 1);
            }
        } else if (strcmp(name, "entry") == 0) add_items(&loop.entry, value);
        else if (strcmp(name, "exit") == 0) add_items(&loop.exit, value);
        else if (strcmp(name, "calendar") == 0) add_items(&loop.calendar, value);
        else if (strcmp(name, "hours") == 0) add_items(&loop.hours, value);
        else if (strcmp(name, "journal") == 0) journal_path = value;
        else if (strcmp(name, "trades") == 0) trades_path = value;
        else if (strcmp(name, "library") == 0) library_path = value;
        else fail("unknown option %s", option);
    }
    if (bars_path == NULL) fail("no file of bars given");
    if (!(s->point > 0)) fail("--point is required: the price unit, positive");

    const struct feed feed = read_feed(bars_path);
    loop.feed = &feed;
    loop.clock = feed_column(&feed, "server_time");
    loop.price = feed_column(&feed, "price");
    if (loop.clock == NULL || loop.price == NULL) fail("%s: the bars need server_time and price", bars_path);
    loop.spread_points = feed_column(&feed, "spread_points");
    loop.high = feed_column(&feed, "high");
    loop.low = feed_column(&feed, "low");
    loop.open = feed_column(&feed, "open");
    if ((loop.high == NULL) != (loop.low == NULL)) fail("%s: give high and low, or neither", bars_path);
    if (s->next_open && loop.open == NULL) fail("--fill next_open needs an open column");
    static const char *const entry_from_loop[] = {"allowed", "anchor_price"};
    static const char *const exit_from_loop[] = {"reference_price"};
    bind_group(&loop.entry, &feed, entry_from_loop, 2);
    bind_group(&loop.exit, &feed, exit_from_loop, 1);
    if (loop.calendar.used) bind_group(&loop.calendar, &feed, NULL, 0);
    if (loop.hours.used) bind_group(&loop.hours, &feed, NULL, 0);

    load_library(library_path);
    if (journal_path != NULL) {
        journal = fopen(journal_path, "wb");
        if (journal == NULL) fail("cannot write %s", journal_path);
        for (size_t c = 0; c < JOURNAL_COLUMNS; ++c) fprintf(journal, "%s%s", c == 0 ? "" : ",", journal_columns[c]);
        fputc('\n', journal);
    }
    loop.last_bid = loop.last_ask = NAN;

    for (size_t bar = 0; bar < feed.rows; ++bar) run_bar(&loop, bar);

    /* 4. the positions still open after the last bar: valued at the last bar
       with a price, their swap to the last bar's day (orders answered at the
       last bar are never filled). */
    const long long last_day = feed.rows > 0 ? (long long)((uint32_t)loop.clock[feed.rows - 1] / 86400U) : 0;
    for (size_t p = 0; p < loop.position_count; ++p) {
        const struct position *position = &loop.positions[p];
        struct trade *trade = &loop.trades[position->trade];
        const double change =
            position->buy ? loop.last_bid - position->open_price : position->open_price - loop.last_ask;
        trade->points = change / s->point;
        trade->swap_points = swap_points_of(&loop, position, last_day);
    }

    FILE *out = stdout;
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY); /* lines end in LF, as the journal's */
#endif
    if (trades_path != NULL) {
        out = fopen(trades_path, "wb");
        if (out == NULL) fail("cannot write %s", trades_path);
    }
    write_trades(out, &loop);
    if (fflush(out) != 0 || (journal != NULL && fflush(journal) != 0)) fail("cannot write the output");
    return 0;
}
