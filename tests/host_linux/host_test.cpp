// liborvanta.so as a backtest host sees it: dlopen by path, dlsym by name,
// called through C function pointers of the export table's types.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace {

class SharedLibrary : public testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }
    template <typename Function>
    Function* find(const char* name) {
        return reinterpret_cast<Function*>(dlsym(handle_, name));
    }
    void reload() {
        dlclose(handle_);
        handle_ = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    }

    void* handle_ = nullptr;
};

using EntryRule = std::int32_t(double, double, std::int32_t, double, double, double, double, double, double, double,
                               std::int32_t, double, double, double, std::int32_t, std::int32_t, double);
using ExitRule = std::int32_t(double, double, double, double, double, std::int32_t, double);

TEST_F(SharedLibrary, RulesAnswerThroughTheirSymbols) {
    auto* buy = find<EntryRule>("open_buy");
    auto* sell = find<EntryRule>("open_sell");
    auto* close_long = find<ExitRule>("close_buy");
    auto* close_short = find<ExitRule>("close_sell");
    ASSERT_TRUE(buy && sell && close_long && close_short);
    EXPECT_EQ(buy(100, 0.5, 1, 104, 103, 101, 3, 50, 47, 5, 7, 0, -150, 100, 1, 20, 111), 1);
    EXPECT_EQ(buy(100, 0.5, 1, 104, 103, 101, 3, 50, 47, 5, 8, 0, -150, 100, 1, 20, 111), 0);
    EXPECT_EQ(sell(100, 0.5, 1, 96, 101, 103, 3, 47, 50, 5, 7, 0, 150, 100, 1, 20, 89), 1);
    EXPECT_EQ(sell(100, 0.5, 1, 96, 101, 103, 3, 47, 50, 5, 7, 200, 150, 100, 1, 20, 89), 0);
    EXPECT_EQ(close_long(105, 0, 120, 100, 100, 8, 0.5), 1);
    EXPECT_EQ(close_short(95, 0, -120, 100, 100, 8, 0.5), 1);
    EXPECT_EQ(close_short(95, 0, -120, 100, 100, 10, 0.5), 0);
}

TEST_F(SharedLibrary, TimeFiltersAnswerThroughTheirSymbols) {
    auto* trade = find<std::int32_t(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, double,
                                    double, double)>("can_trade");
    auto* open = find<std::int32_t(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                   std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                   std::int32_t)>("can_open");
    auto* offset = find<std::int32_t(std::uint32_t, std::int32_t, double*)>("GetGmtOffset");
    ASSERT_TRUE(trade && open && offset);
    EXPECT_EQ(trade(1349085600U, 0, 0, 0, 1, 1, 1, 1), 0) << "Monday 2012-10-01 early in the month";
    EXPECT_EQ(trade(1349136000U, 0, 0, 0, 1, 1, 1, 1), 1) << "Tuesday 2012-10-02";
    EXPECT_EQ(open(1349085600U, 0, 32, 1, 1, 9, 11, 0, 0, 0, 0, 0, 0), 1) << "10:00 in 9 to 11";
    EXPECT_EQ(open(1349085600U, 0, 32, 1, 1, 22, 0, 0, 0, 0, 0, 0, 0), 0) << "10:00 not in 22 to midnight";
    // No time source: the local way, against the real clock, well away from
    // a half-way point.
    double hours = 0;
    EXPECT_EQ(offset(static_cast<std::uint32_t>(std::time(nullptr) + 7300), 1, &hours), 4);
    EXPECT_EQ(hours, 2.0);
    EXPECT_EQ(offset(static_cast<std::uint32_t>(std::time(nullptr)), 1, nullptr), 4);
}

TEST_F(SharedLibrary, CounterStartsAtZeroOnEveryLoad) {
    auto* quantity = find<std::int32_t()>("quantity");
    auto* increment = find<void()>("increment");
    ASSERT_TRUE(quantity && increment);
    EXPECT_EQ(quantity(), 0);
    for (int i = 0; i < 3; ++i) increment();
    EXPECT_EQ(quantity(), 3);
    reload();
    ASSERT_NE(handle_, nullptr);
    quantity = find<std::int32_t()>("quantity");
    ASSERT_NE(quantity, nullptr);
    EXPECT_EQ(quantity(), 0);
}

}  // namespace
