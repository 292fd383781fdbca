// Orvanta.dll as a host sees it: loaded by name through the Windows loader,
// each export found by its plain name, called through an assembly thunk with
// an argument area laid out byte by byte from the export table, and the
// bytes the callee removed checked on every call.
//
// Nothing here includes orvanta.h: the layouts come from the export table
// below, so a prototype that drifted from the table cannot hide itself.
// Winsock's headers go before windows.h, which would bring in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart, so that sorting keeps the order)
#include <windows.h>
// (after windows.h, which it needs)
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "floating_point_cases.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" std::uint32_t orvanta_call_stdcall(const void* function, const void* arguments, std::uint32_t argument_bytes,
                                              std::uint32_t stack_offset, std::uint32_t* bytes_removed);

namespace {

// ---- The export table -----------------------------------------------------

enum class Arg { u32, i32, f64, ptr };  // u32: server_time

constexpr std::uint32_t size_of(Arg arg) { return arg == Arg::f64 ? 8 : 4; }

struct Export {
    const char* name;
    std::vector<Arg> arguments;  // first to last
    std::uint32_t bytes_removed;
};

const std::vector<Export>& export_table() {
    using enum Arg;
    static const std::vector<Export> table = {
        // Ten names, the library's whole export table.
        {"can_trade", {u32, i32, i32, i32, i32, f64, f64, f64}, 44},
        {"can_open", {u32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32}, 52},
        {"GetGmtOffset", {u32, i32, ptr}, 12},
        {"open_buy", {f64, f64, i32, f64, f64, f64, f64, f64, f64, f64, i32, f64, f64, f64, i32, i32, f64}, 120},
        {"open_sell", {f64, f64, i32, f64, f64, f64, f64, f64, f64, f64, i32, f64, f64, f64, i32, i32, f64}, 120},
        {"close_buy", {f64, f64, f64, f64, f64, i32, f64}, 52},
        {"close_sell", {f64, f64, f64, f64, f64, i32, f64}, 52},
        {"quantity", {}, 0},
        {"increment", {}, 0},
        {"decrement", {}, 0},
    };
    return table;
}

const Export& export_named(const std::string& name) {
    for (const auto& entry : export_table())
        if (name == entry.name) return entry;
    throw std::invalid_argument("not in the export table: " + name);
}

// The argument area of one call, built first argument to last, each argument
// checked against the kind the table gives for its position.
class ArgumentArea {
public:
    explicit ArgumentArea(const std::string& export_name) : export_(&export_named(export_name)) {}

    ArgumentArea& u32(std::uint32_t value) { return put(Arg::u32, &value, 4); }
    ArgumentArea& i32(std::int32_t value) { return put(Arg::i32, &value, 4); }
    ArgumentArea& f64(double value) { return put(Arg::f64, &value, 8); }
    ArgumentArea& ptr(void* value) {
        const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
        return put(Arg::ptr, &address, 4);
    }

    const Export& target() const { return *export_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    bool complete() const { return placed_ == export_->arguments.size(); }

private:
    ArgumentArea& put(Arg kind, const void* value, std::uint32_t size) {
        if (placed_ >= export_->arguments.size() || export_->arguments[placed_] != kind || size != size_of(kind))
            throw std::logic_error(std::string("argument ") + std::to_string(placed_ + 1) + " of " + export_->name +
                                   " does not match the export table");
        const auto* first = static_cast<const unsigned char*>(value);
        bytes_.insert(bytes_.end(), first, first + size);  // little-endian, as the host lays it out
        ++placed_;
        return *this;
    }

    const Export* export_;
    std::vector<unsigned char> bytes_;
    std::size_t placed_ = 0;
};

// ---- Loading --------------------------------------------------------------

class Library {
public:
    Library() : module_(LoadLibraryA("Orvanta.dll")) {}
    ~Library() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE handle() const { return module_; }
    // Unloads the library (this is its only reference) and loads it again.
    void reload() {
        FreeLibrary(module_);
        module_ = LoadLibraryA("Orvanta.dll");
    }
    FARPROC find(const char* name) const { return GetProcAddress(module_, name); }

private:
    HMODULE module_;
};

struct CallResult {
    std::uint32_t eax;
    std::uint32_t bytes_removed;
};

CallResult call_at(const void* function, const ArgumentArea& area, std::uint32_t stack_offset) {
    CallResult result{};
    result.eax = orvanta_call_stdcall(function, area.bytes().data(), static_cast<std::uint32_t>(area.bytes().size()),
                                      stack_offset, &result.bytes_removed);
    return result;
}

constexpr std::uint32_t stack_offsets[] = {0, 4, 8, 12};

class HostTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library.handle(), nullptr) << "LoadLibrary(\"Orvanta.dll\") failed: " << GetLastError();
    }

    // Calls a side-effect-free export at every stack alignment; the answer
    // must be the same at each, and so must the bytes removed.
    std::int32_t call(const ArgumentArea& area) {
        EXPECT_TRUE(area.complete()) << area.target().name << ": argument area incomplete";
        EXPECT_EQ(area.bytes().size(), area.target().bytes_removed) << area.target().name;
        const FARPROC function = library.find(area.target().name);
        if (function == nullptr) {
            ADD_FAILURE() << area.target().name << " not found";
            return -1;
        }
        const void* address = reinterpret_cast<const void*>(function);
        std::uint32_t answer = 0;
        for (const std::uint32_t offset : stack_offsets) {
            const CallResult result = call_at(address, area, offset);
            EXPECT_EQ(result.bytes_removed, area.target().bytes_removed)
                << area.target().name << " with the stack at " << offset << " mod 16";
            if (offset == stack_offsets[0]) answer = result.eax;
            EXPECT_EQ(result.eax, answer) << area.target().name << " with the stack at " << offset << " mod 16";
        }
        return static_cast<std::int32_t>(answer);
    }

    // One call of an export without arguments, for those with side effects.
    std::int32_t call_once(const char* name, std::uint32_t stack_offset) {
        const ArgumentArea none(name);
        const FARPROC function = library.find(name);
        if (function == nullptr) {
            ADD_FAILURE() << name << " not found";
            return -1;
        }
        const CallResult result = call_at(reinterpret_cast<const void*>(function), none, stack_offset);
        EXPECT_EQ(result.bytes_removed, 0u) << name;
        return static_cast<std::int32_t>(result.eax);
    }

    Library library;
};

// ---- The image ------------------------------------------------------------

template <typename T>
const T* at_rva(HMODULE module, DWORD rva) {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(module) + rva);
}

const IMAGE_NT_HEADERS32* nt_headers(HMODULE module) {
    const auto* dos = at_rva<IMAGE_DOS_HEADER>(module, 0);
    return at_rva<IMAGE_NT_HEADERS32>(module, static_cast<DWORD>(dos->e_lfanew));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST_F(HostTest, ImageIsA32BitDllNamedOrvanta) {
    const auto* nt = nt_headers(library.handle());
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
    const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(directory.VirtualAddress, 0u);
    const auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(library.handle(), directory.VirtualAddress);
    EXPECT_STREQ(at_rva<char>(library.handle(), exports->Name), "Orvanta.dll");
}

TEST_F(HostTest, ExportsExactlyThePlainNamesOfTheTable) {
    const auto* nt = nt_headers(library.handle());
    const auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(
        library.handle(), nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
    const auto* names = at_rva<DWORD>(library.handle(), exports->AddressOfNames);
    std::set<std::string> exported;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) exported.insert(at_rva<char>(library.handle(), names[i]));
    std::set<std::string> expected;
    for (const auto& entry : export_table()) expected.insert(entry.name);
    EXPECT_EQ(expected.size(), 10u) << "the table itself";
    EXPECT_EQ(exported, expected);
    EXPECT_EQ(exports->NumberOfFunctions, expected.size()) << "no export by ordinal only";

    for (const auto& entry : export_table()) {
        EXPECT_NE(library.find(entry.name), nullptr) << entry.name;
        const std::string name = entry.name;
        const std::string bytes = std::to_string(entry.bytes_removed);
        const std::string decorated_forms[] = {std::string(1, '_').append(name).append(1, '@').append(bytes),
                                               std::string(name).append(1, '@').append(bytes),
                                               std::string(1, '_').append(name)};
        for (const std::string& decorated : decorated_forms)
            EXPECT_EQ(library.find(decorated.c_str()), nullptr) << decorated;
    }
}

TEST_F(HostTest, ImportsOnlyWindowsSystemLibraries) {
    const auto* nt = nt_headers(library.handle());
    const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> imported;
    if (directory.VirtualAddress != 0)
        for (const auto* entry = at_rva<IMAGE_IMPORT_DESCRIPTOR>(library.handle(), directory.VirtualAddress);
             entry->Name != 0; ++entry)
            imported.insert(lower(at_rva<char>(library.handle(), entry->Name)));
    for (const auto& name : imported) EXPECT_TRUE(name == "kernel32.dll" || name == "ws2_32.dll") << "imports " << name;
    EXPECT_TRUE(imported.count("kernel32.dll"));
}

// The loader's entry point must return TRUE and remove its 12 bytes for every
// reason; attach and detach are exercised by LoadLibrary and FreeLibrary.
TEST_F(HostTest, EntryPointReturnsTrueForThreadAndUnknownReasons) {
    const auto* nt = nt_headers(library.handle());
    const void* entry = at_rva<unsigned char>(library.handle(), nt->OptionalHeader.AddressOfEntryPoint);
    for (const std::uint32_t reason :
         {std::uint32_t{DLL_THREAD_ATTACH}, std::uint32_t{DLL_THREAD_DETACH}, std::uint32_t{4}}) {
        std::vector<unsigned char> area(12, 0);
        const auto instance = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(library.handle()));
        std::memcpy(area.data(), &instance, 4);
        std::memcpy(area.data() + 4, &reason, 4);
        std::uint32_t removed = 0;
        EXPECT_EQ(orvanta_call_stdcall(entry, area.data(), 12, 4, &removed), 1u) << "reason " << reason;
        EXPECT_EQ(removed, 12u) << "reason " << reason;
    }
}

// ---- Loading under a held runtime lock -----------------------------------------

// A host thread holds the C runtime's exit-handler lock (msvcrt's lock 8,
// which a DLL's runtime start-up takes to register its exit handlers) while
// another thread loads Orvanta.dll. Loading runs nothing but DllMain, so the
// load completes at once. With `then_load_another` the holder next loads a
// library itself, which needs the loader lock that a waiting load would hold:
// the order that deadlocks a terminal whose DLL takes the runtime's lock.
struct LockHolder {
    void(__cdecl* lock)(int);
    void(__cdecl* unlock)(int);
    bool then_load_another;
    DWORD hold_ms;
    HANDLE locked;
    std::atomic<bool> released{false};  // set as the lock is let go of
};

DWORD WINAPI hold_runtime_lock(void* parameter) {
    auto* holder = static_cast<LockHolder*>(parameter);
    holder->lock(8);
    SetEvent(holder->locked);
    if (holder->then_load_another) {
        const HMODULE other = LoadLibraryA("version.dll");
        if (other != nullptr) FreeLibrary(other);
    }
    Sleep(holder->hold_ms);
    holder->released.store(true);
    holder->unlock(8);
    return 0;
}

struct TimedLoad {
    HMODULE module = nullptr;
    DWORD milliseconds = 0;
    const std::atomic<bool>* lock_released = nullptr;
    bool after_the_release = false;  // the load returned only once the lock was let go of
};

DWORD WINAPI load_orvanta(void* parameter) {
    auto* load = static_cast<TimedLoad*>(parameter);
    const DWORD started = GetTickCount();
    load->module = LoadLibraryA("Orvanta.dll");
    load->milliseconds = GetTickCount() - started;
    load->after_the_release = load->lock_released->load();
    return 0;
}

void load_while_runtime_lock_held(bool then_load_another) {
    ASSERT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr) << "the library must not be loaded yet";
    const HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    ASSERT_NE(runtime, nullptr);
    // Held for 3 s, far longer than a load takes on a loaded machine: a load
    // that returns only after the lock was let go of waited for it.
    LockHolder holder{
        reinterpret_cast<void(__cdecl*)(int)>(reinterpret_cast<void*>(GetProcAddress(runtime, "_lock"))),
        reinterpret_cast<void(__cdecl*)(int)>(reinterpret_cast<void*>(GetProcAddress(runtime, "_unlock"))),
        then_load_another, 3000, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_TRUE(holder.lock && holder.unlock && holder.locked);
    HANDLE holding = CreateThread(nullptr, 0, hold_runtime_lock, &holder, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(holder.locked, 10000), WAIT_OBJECT_0);
    TimedLoad load;
    load.lock_released = &holder.released;
    HANDLE loading = CreateThread(nullptr, 0, load_orvanta, &load, 0, nullptr);
    if (WaitForSingleObject(loading, 10000) != WAIT_OBJECT_0) {
        // Deadlocked: nothing in this process can recover, not even its exit.
        std::fprintf(stderr, "LoadLibrary(\"Orvanta.dll\") still waits after 10 s with the runtime lock held%s\n",
                     then_load_another ? " by a thread that then loads a library" : "");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    EXPECT_NE(load.module, nullptr);
    EXPECT_FALSE(load.after_the_release) << "the load waited for the runtime lock (" << load.milliseconds << " ms)";
    std::printf("loaded in %lu ms with the runtime lock held\n", static_cast<unsigned long>(load.milliseconds));
    EXPECT_EQ(WaitForSingleObject(holding, 10000), WAIT_OBJECT_0) << "the holder never finished";
    CloseHandle(loading);
    CloseHandle(holding);
    CloseHandle(holder.locked);
    if (load.module != nullptr) FreeLibrary(load.module);
}

TEST(Loading, CompletesAtOnceWhileAHostThreadHoldsTheRuntimeLock) { load_while_runtime_lock_held(false); }

TEST(Loading, CompletesWhenTheLockHolderThenLoadsALibrary) { load_while_runtime_lock_held(true); }

// ---- The rules through the loader ------------------------------------------

struct EntryValues {
    double price = 100, point = 0.5;
    std::int32_t allowed = 1;
    double reference_price = 104, change1_end = 103, change1_start = 101, change1_points = 3;
    double change2_end = 50, change2_start = 47, change2_points = 5;
    std::int32_t distance_points = 7;
    double signal_limit = 0, signal = -150, signal_level = 100;
    std::int32_t use_anchor = 1, anchor_points = 20;
    double anchor_price = 111;

    static EntryValues sell() {
        EntryValues v;
        v.reference_price = 96;
        v.change1_end = 101;
        v.change1_start = 103;
        v.change2_end = 47;
        v.change2_start = 50;
        v.signal = 150;
        v.anchor_price = 89;
        return v;
    }

    ArgumentArea area(const char* name) const {
        ArgumentArea a(name);
        a.f64(price)
            .f64(point)
            .i32(allowed)
            .f64(reference_price)
            .f64(change1_end)
            .f64(change1_start)
            .f64(change1_points)
            .f64(change2_end)
            .f64(change2_start)
            .f64(change2_points)
            .i32(distance_points)
            .f64(signal_limit)
            .f64(signal)
            .f64(signal_level)
            .i32(use_anchor)
            .i32(anchor_points)
            .f64(anchor_price);
        return a;
    }
};

ArgumentArea exit_area(const char* name, double price, double signal_limit, double signal, double signal_level,
                       double reference_price, std::int32_t distance_points, double point) {
    ArgumentArea a(name);
    a.f64(price).f64(signal_limit).f64(signal).f64(signal_level).f64(reference_price).i32(distance_points).f64(point);
    return a;
}

TEST_F(HostTest, EntryRulesAnswerAndRemove120Bytes) {
    struct Row {
        const char* name;
        void (*edit)(EntryValues&);
        bool sell;
        std::int32_t expected;
    };
    const Row rows[] = {
        {"open_buy", [](EntryValues&) {}, false, 1},
        // Each argument after a 4-byte one is read from the 4 bytes after it:
        // reference_price at bytes 20-27, signal_limit at 72-79, anchor_price at 112-119.
        {"open_buy", [](EntryValues& v) { v.reference_price = 103; }, false, 0},
        {"open_buy", [](EntryValues& v) { v.signal_limit = -150; }, false, 0},
        {"open_buy", [](EntryValues& v) { v.anchor_price = 110; }, false, 0},
        {"open_buy",
         [](EntryValues& v) {
             v.anchor_price = 0.0;
             v.anchor_points = 1000;
         },
         false, 1},
        {"open_buy", [](EntryValues& v) { v.distance_points = 8; }, false, 0},
        {"open_buy", [](EntryValues& v) { v.distance_points = std::numeric_limits<std::int32_t>::min(); }, false, 0},
        {"open_buy", [](EntryValues& v) { v.allowed = 0; }, false, 0},
        {"open_buy", [](EntryValues& v) { v.allowed = -1; }, false, 1},
        {"open_buy",
         [](EntryValues& v) {
             v.use_anchor = 0;
             v.anchor_price = std::nan("");
         },
         false, 1},
        {"open_buy", [](EntryValues& v) { v.change1_start = std::nan(""); }, false, 0},
        {"open_sell", [](EntryValues&) {}, true, 1},
        {"open_sell", [](EntryValues& v) { v.signal_limit = 200; }, true, 0},
        {"open_sell", [](EntryValues& v) { v.anchor_points = 22; }, true, 0},
        {"open_sell", [](EntryValues& v) { v.distance_points = std::numeric_limits<std::int32_t>::min(); }, true, 1},
        {"open_sell", [](EntryValues&) {}, false, 0},  // the buy example does not sell
    };
    for (const auto& row : rows) {
        EntryValues values = row.sell ? EntryValues::sell() : EntryValues{};
        row.edit(values);
        EXPECT_EQ(call(values.area(row.name)), row.expected) << row.name << " row " << (&row - rows);
    }
}

TEST_F(HostTest, ExitRulesAnswerAndRemove52Bytes) {
    // point is read from bytes 44-51, after the 4-byte distance_points.
    EXPECT_EQ(call(exit_area("close_buy", 105, 0, 120, 100, 100, 8, 0.5)), 1);
    EXPECT_EQ(call(exit_area("close_buy", 105, 0, 120, 100, 100, 8, 0.625)), 0);
    EXPECT_EQ(call(exit_area("close_buy", 105, 0, 100, 100, 100, 8, 0.5)), 0);
    EXPECT_EQ(call(exit_area("close_buy", 105, 120, 120, 100, 100, 8, 0.5)), 0);
    EXPECT_EQ(call(exit_area("close_sell", 95, 0, -120, 100, 100, 8, 0.5)), 1);
    EXPECT_EQ(call(exit_area("close_sell", 95, 0, -120, 100, 100, 10, 0.5)), 0);
    EXPECT_EQ(call(exit_area("close_sell", 95, 0, -120, 100, 100, std::numeric_limits<std::int32_t>::min(), 0.5)), 0);
    EXPECT_EQ(call(exit_area("close_sell", 95, -130, -120, 100, 100, 8, 0.5)), 0);
}

ArgumentArea can_trade_area(std::uint32_t server_time, std::int32_t use_weekday_filter, std::int32_t blocked_weekday1,
                            std::int32_t blocked_weekday2, std::int32_t use_month_start_filter, double lot_size = 1,
                            double traded_volume = 1, double account_balance = 1000) {
    ArgumentArea a("can_trade");
    a.u32(server_time)
        .i32(use_weekday_filter)
        .i32(blocked_weekday1)
        .i32(blocked_weekday2)
        .i32(use_month_start_filter)
        .f64(lot_size)
        .f64(traded_volume)
        .f64(account_balance);
    return a;
}

struct Window {
    std::int32_t use, start, end;
};

ArgumentArea can_open_area(std::uint32_t server_time, std::int32_t day_after, std::int32_t day_before,
                           std::int32_t use_hours, Window w1, Window w2, Window w3) {
    ArgumentArea a("can_open");
    a.u32(server_time).i32(day_after).i32(day_before).i32(use_hours);
    for (const Window& w : {w1, w2, w3}) a.i32(w.use).i32(w.start).i32(w.end);
    return a;
}

TEST_F(HostTest, TimeFiltersAnswerAndRemove44And52Bytes) {
    constexpr std::uint32_t monday_2012_10_01_10h = 1349085600;
    constexpr std::uint32_t tuesday_2012_10_02 = 1349136000;
    constexpr std::uint32_t december_15th_2026 = 1797292800;
    constexpr std::uint32_t past_2038 = 2147483648U;  // Tuesday 2038-01-19 03:14:08
    EXPECT_EQ(call(can_trade_area(monday_2012_10_01_10h, 0, 0, 0, 1)), 0);
    EXPECT_EQ(call(can_trade_area(tuesday_2012_10_02, 0, 0, 0, 1)), 1);
    EXPECT_EQ(call(can_trade_area(tuesday_2012_10_02, 1, 6, 2, 0)), 0) << "blocked_weekday2 at bytes 12-15";
    EXPECT_EQ(call(can_trade_area(december_15th_2026, 0, 0, 0, 0)), 0);
    EXPECT_EQ(call(can_trade_area(past_2038, 0, 0, 0, 0, std::nan(""), -1, 0)), 1);
    EXPECT_EQ(call(can_trade_area(past_2038, 1, 2, 2, 0)), 0);

    const Window off{0, 0, 24};
    EXPECT_EQ(call(can_open_area(monday_2012_10_01_10h, 0, 32, 0, off, off, off)), 1);
    EXPECT_EQ(call(can_open_area(monday_2012_10_01_10h, 1, 32, 0, off, off, off)), 0) << "day 1 is not after 1";
    EXPECT_EQ(call(can_open_area(monday_2012_10_01_10h, 0, 32, 1, off, off, off)), 0);
    EXPECT_EQ(call(can_open_area(monday_2012_10_01_10h, 0, 32, 1, {1, 8, 10}, {0, 0, 24}, {1, 10, 11})), 1)
        << "window 3 at bytes 40-51";
    EXPECT_EQ(call(can_open_area(monday_2012_10_01_10h, 0, 32, 1, {1, 8, 10}, {0, 0, 24}, {1, 11, 12})), 0);
    EXPECT_EQ(call(can_open_area(monday_2012_10_01_10h, 0, 32, 1, {1, 22, 0}, {1, 9, 10}, off)), 0)
        << "10:00 is not in 22-0 or 9-10";
    EXPECT_EQ(call(can_open_area(4294967295U, 6, 8, 1, {1, 6, 7}, off, off)), 1) << "day 7, 06:28";
}

// The system clock in whole UTC seconds, read here independently of the DLL.
std::int64_t system_utc_seconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return static_cast<std::int64_t>(ticks.QuadPart / 10000000ULL) - 11644473600LL;
}

ArgumentArea gmt_offset_area(std::uint32_t server_time, std::int32_t use_reference, double* offset_out) {
    ArgumentArea a("GetGmtOffset");
    a.u32(server_time).i32(use_reference).ptr(offset_out);
    return a;
}

// No time source runs inside the DLL, so every call takes the local way.
// Server times sit a quarter of an hour's width away from any half-way point,
// so a second or two between the two clock readings changes nothing.
TEST_F(HostTest, GmtOffsetFromTheLocalClockRemoves12Bytes) {
    const std::int64_t now = system_utc_seconds();
    struct Row {
        std::int64_t ahead_by;
        double hours;
    };
    const Row rows[] = {{7200 + 100, 2.0}, {-3 * 3600 - 900 - 60, -3.25}, {0, 0.0}, {5 * 3600 + 2700 + 30, 5.75}};
    for (const auto& row : rows) {
        for (const std::int32_t use_reference : {0, 1}) {
            double offset = -99.0;
            EXPECT_EQ(call(gmt_offset_area(static_cast<std::uint32_t>(now + row.ahead_by), use_reference, &offset)), 4);
            EXPECT_EQ(offset, row.hours) << row.ahead_by << " s ahead";
        }
    }
    EXPECT_EQ(call(gmt_offset_area(static_cast<std::uint32_t>(now + 7200), 1, nullptr)), 4)
        << "a null offset_out writes nothing and still answers";
}

// ---- The time source -------------------------------------------------------

// Run by hand, the program asks no time server it was not told of.
const bool time_servers_off_unless_set = [] {
    char value[8];
    if (GetEnvironmentVariableA("ORVANTA_TIME_SERVERS", value, sizeof value) == 0)
        SetEnvironmentVariableA("ORVANTA_TIME_SERVERS", "off");
    return true;
}();

// The test program's own process environment, as the DLL reads it.
class TimeServersSetting {
public:
    explicit TimeServersSetting(const std::string& value) {
        SetEnvironmentVariableA("ORVANTA_TIME_SERVERS", value.c_str());
    }
    ~TimeServersSetting() { SetEnvironmentVariableA("ORVANTA_TIME_SERVERS", "off"); }
};

// A loopback UDP socket that reads requests and never answers.
class SilentServer {
public:
    SilentServer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int length = sizeof a;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() {
        closesocket(socket_);
        WSACleanup();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits up to `milliseconds` for one request.
    bool received_request(int milliseconds) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket_, &set);
        timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
        if (select(0, &set, nullptr, nullptr, &wait) != 1) return false;
        char request[512];
        return recv(socket_, request, sizeof request, 0) >= 48;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

// Six silent servers: a refresh that asks them goes on for 6 s (1 s each)
// unless it is stopped.
struct SilentServers {
    std::array<SilentServer, 6> servers;
    std::string list() const {
        std::string text;
        for (const SilentServer& s : servers) {
            if (!text.empty()) text += ',';
            text += s.address();
        }
        return text;
    }
    SilentServer& first() { return servers[0]; }
};

// How long FreeLibrary may take to stop a refresh: far below the 5 s or more
// that the refreshes below would go on for by themselves, and far beyond what
// a loaded machine makes of it (tests/stress/unload_under_load.sh measures a
// p99 of tens to hundreds of ms under Wine, and has seen a second).
constexpr DWORD unload_bound_ms = 2000;

bool unloaded_within(int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (GetModuleHandleA("Orvanta.dll") == nullptr) return true;
        Sleep(20);
    }
    return GetModuleHandleA("Orvanta.dll") == nullptr;
}

std::int32_t reference_call(HMODULE module, std::uint32_t server_time, double* offset) {
    using Offset = std::int32_t(__stdcall*)(std::uint32_t, std::int32_t, double*);
    const auto get = reinterpret_cast<Offset>(reinterpret_cast<void*>(GetProcAddress(module, "GetGmtOffset")));
    return get == nullptr ? -1 : get(server_time, 1, offset);
}

using Step = void(__stdcall*)();
using Read = std::int32_t(__stdcall*)();

void increment_three_times(HMODULE module) {
    const auto increment = reinterpret_cast<Step>(reinterpret_cast<void*>(GetProcAddress(module, "increment")));
    for (int i = 0; i < 3; ++i) increment();
}

std::int32_t quantity_of(HMODULE module) {
    return reinterpret_cast<Read>(reinterpret_cast<void*>(GetProcAddress(module, "quantity")))();
}

// The host's FreeLibrary, timed; whether the DLL is gone when it returns.
struct Unload {
    bool gone;
    DWORD milliseconds;
};
Unload free_and_time(HMODULE module) {
    const DWORD before = GetTickCount();
    FreeLibrary(module);
    return {GetModuleHandleA("Orvanta.dll") == nullptr, GetTickCount() - before};
}

// FreeLibrary during a request (its wait for a reply, which never comes)
// stops it and unloads the DLL at once, and a new load starts from initial
// values: three increments, a refresh, an unload and a load give 0.
TEST(TimeSourceLifetime, FreeLibraryDuringARequestUnloadsAtOnceAndANewLoadStartsAfresh) {
    ASSERT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr);
    SilentServers silent;
    SilentServer& server = silent.first();
    const TimeServersSetting setting(silent.list());
    HMODULE first = LoadLibraryA("Orvanta.dll");
    ASSERT_NE(first, nullptr);
    increment_three_times(first);
    double offset = 0;
    const auto server_time = static_cast<std::uint32_t>(system_utc_seconds() + 7300);
    EXPECT_EQ(reference_call(first, server_time, &offset), 4);
    EXPECT_EQ(offset, 2.0);
    ASSERT_TRUE(server.received_request(3000)) << "the time source sent no request";
    const Unload unload = free_and_time(first);
    EXPECT_TRUE(unload.gone) << "the request in flight keeps the DLL loaded";
    EXPECT_LT(unload.milliseconds, unload_bound_ms) << "FreeLibrary waited for the refresh";

    HMODULE second = LoadLibraryA("Orvanta.dll");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(quantity_of(second), 0) << "a new load starts from initial values";
    EXPECT_EQ(reference_call(second, server_time, &offset), 4);
    EXPECT_EQ(offset, 2.0);
    EXPECT_TRUE(free_and_time(second).gone);
}

// FreeLibrary at once after the call that starts a refresh, which may not
// have started on the pool yet, or be starting: every time the DLL is gone
// when FreeLibrary returns, and the next load starts from 0.
TEST(TimeSourceLifetime, FreeLibraryRightAfterARefreshStartsUnloadsAtOnce) {
    ASSERT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr);
    SilentServers silent;
    const TimeServersSetting setting(silent.list());
    double offset = 0;
    for (int round = 0; round < 20; ++round) {
        HMODULE module = LoadLibraryA("Orvanta.dll");
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(quantity_of(module), 0) << "round " << round;
        increment_three_times(module);
        EXPECT_EQ(reference_call(module, static_cast<std::uint32_t>(system_utc_seconds() + 7300), &offset), 4);
        if (round % 2 == 1) Sleep(static_cast<DWORD>(round));  // the refresh at different steps
        const Unload unload = free_and_time(module);
        ASSERT_TRUE(unload.gone) << "round " << round;
        EXPECT_LT(unload.milliseconds, unload_bound_ms) << "round " << round;
    }
}

TEST(TimeSourceLifetime, OffStartsNoThread) {
    ASSERT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr);
    const TimeServersSetting setting("off");
    HMODULE module = LoadLibraryA("Orvanta.dll");
    ASSERT_NE(module, nullptr);
    double offset = 0;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(reference_call(module, static_cast<std::uint32_t>(system_utc_seconds() + 7300), &offset), 4);
    FreeLibrary(module);
    EXPECT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr) << "no thread holds the DLL";
}

// A loopback SNTP server that answers every request `away_microseconds`
// after it came, as a server that far away would, its own handling taking
// 20 µs of that.
class NearbyServer {
public:
    explicit NearbyServer(int away_microseconds) : away_(away_microseconds) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int length = sizeof a;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~NearbyServer() {
        running_.store(false);
        thread_.join();
        closesocket(socket_);
        WSACleanup();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // The system time, exact, as an NTP timestamp.
    static void put_now(unsigned char* at, std::int64_t minus_100ns) {
        FILETIME now;
        GetSystemTimePreciseAsFileTime(&now);
        const std::uint64_t ticks = ((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                                    static_cast<std::uint64_t>(minus_100ns);
        const auto seconds = static_cast<std::uint32_t>(ticks / 10'000'000 - 9'435'484'800ULL);  // from 1900
        const auto fraction = static_cast<std::uint32_t>(((ticks % 10'000'000) << 32) / 10'000'000);
        for (int i = 0; i < 4; ++i) {
            at[i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
            at[4 + i] = static_cast<unsigned char>(fraction >> (24 - 8 * i));
        }
    }
    void serve() {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        while (running_.load()) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(socket_, &set);
            timeval wait{0, 20'000};
            if (select(0, &set, nullptr, nullptr, &wait) != 1) continue;
            unsigned char packet[512];
            sockaddr_in from{};
            int length = sizeof from;
            if (recvfrom(socket_, reinterpret_cast<char*>(packet), sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                         &length) < 48)
                continue;
            LARGE_INTEGER start, now;
            QueryPerformanceCounter(&start);
            do QueryPerformanceCounter(&now);
            while ((now.QuadPart - start.QuadPart) * 1'000'000 < away_ * frequency.QuadPart);
            std::memcpy(packet + 24, packet + 40, 8);  // originate = the request's transmit
            packet[0] = (4 << 3) | 4;                  // version 4, server
            packet[1] = 2;
            std::memset(packet + 2, 0, 10);
            std::memcpy(packet + 12, "TEST", 4);
            put_now(packet + 32, 200);  // received 20 µs before it is sent
            put_now(packet + 40, 0);
            sendto(socket_, reinterpret_cast<const char*>(packet), 48, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    int away_;
    SOCKET socket_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The system time in steps of 15.625 ms, as Windows' system time commonly
// advances (Wine's is exact).
void WINAPI coarse_system_time(FILETIME* now) {
    FILETIME exact;
    GetSystemTimePreciseAsFileTime(&exact);
    std::uint64_t ticks = (static_cast<std::uint64_t>(exact.dwHighDateTime) << 32) | exact.dwLowDateTime;
    ticks -= ticks % 156'250;
    now->dwLowDateTime = static_cast<DWORD>(ticks);
    now->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Points the module's import of `function` from `library` at `replacement`.
bool replace_import(HMODULE module, const char* library, const char* function, const void* replacement) {
    const auto& directory = nt_headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (const auto* d = at_rva<IMAGE_IMPORT_DESCRIPTOR>(module, directory.VirtualAddress); d->Name != 0; ++d) {
        if (lower(at_rva<char>(module, d->Name)) != lower(library)) continue;
        const auto* names = at_rva<IMAGE_THUNK_DATA32>(module, d->OriginalFirstThunk);
        auto* slots = const_cast<IMAGE_THUNK_DATA32*>(at_rva<IMAGE_THUNK_DATA32>(module, d->FirstThunk));
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
            const auto* by_name = at_rva<IMAGE_IMPORT_BY_NAME>(module, names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
            DWORD previous = 0;
            if (VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &previous) == 0)
                return false;
            slots->u1.Function = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(replacement));
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, previous, &previous);
            return true;
        }
    }
    return false;
}

// The ids of this process's threads.
std::set<DWORD> threads_of_this_process() {
    std::set<DWORD> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more != FALSE; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

// The threads of `now` that `before` had not.
std::vector<DWORD> new_threads(const std::set<DWORD>& before, const std::set<DWORD>& now) {
    std::vector<DWORD> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

// Waits up to 10 s, far beyond a loaded machine's delays, for the threads
// that `before` had not to end; the threads still left then.
std::vector<DWORD> threads_left_after(const std::set<DWORD>& before) {
    std::vector<DWORD> left = new_threads(before, threads_of_this_process());
    for (const auto started = GetTickCount(); !left.empty() && GetTickCount() - started < 10'000;) {
        Sleep(20);
        left = new_threads(before, threads_of_this_process());
    }
    return left;
}

// No thread that ran the DLL's refreshes is left once a refresh has ended,
// nor once the DLL is unloaded during one: an idle worker of the process's
// own thread pool would outlive the DLL (Wine keeps the last one for good)
// and be torn down at the process's exit with the DLL long gone. Each refresh
// runs on a pool of its own, closed as it ends, or by the unload.
TEST(TimeSourceLifetime, NoThreadOfTheRefreshesOutlivesThemOrTheUnload) {
    ASSERT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr);
    NearbyServer answering(500);
    SilentServers silent;
    const std::set<DWORD> before = threads_of_this_process();
    ASSERT_FALSE(before.empty()) << "the snapshot found no thread of this process";
    for (const bool during_the_refresh : {false, true, false, true}) {
        const TimeServersSetting setting(during_the_refresh ? silent.list() : answering.address());
        HMODULE module = LoadLibraryA("Orvanta.dll");
        ASSERT_NE(module, nullptr);
        double offset = 0;
        const auto server_time = static_cast<std::uint32_t>(system_utc_seconds() + 7300);
        std::int32_t answer = reference_call(module, server_time, &offset);
        if (during_the_refresh) {
            ASSERT_TRUE(silent.first().received_request(3000)) << "the time source sent no request";
            EXPECT_FALSE(new_threads(before, threads_of_this_process()).empty())
                << "the refresh runs on no thread the snapshot sees";
        } else {
            for (const auto started = GetTickCount(); answer != 1 && GetTickCount() - started < 10'000;) {
                Sleep(10);
                answer = reference_call(module, server_time, &offset);
            }
            ASSERT_EQ(answer, 1) << "the refresh never reported";
            const std::vector<DWORD> left = threads_left_after(before);
            EXPECT_TRUE(left.empty()) << left.size() << " thread(s) left after the refresh ended";
        }
        const Unload unload = free_and_time(module);
        ASSERT_TRUE(unload.gone);
        // During a refresh, the worker ends once the loader's lock, which
        // the unload holds, is let go of.
        const std::vector<DWORD> left = threads_left_after(before);
        EXPECT_TRUE(left.empty()) << left.size() << " thread(s) of the refreshes left after the unload"
                                  << (during_the_refresh ? " during a refresh" : "");
    }
}

// With the DLL's system time in 15.625 ms steps, a server 0.5, 5 or 20 ms
// away gives the reference way on every load: a reply within one step is
// not refused as a negative round trip.
TEST(TimeSourceClock, ACoarseSystemTimeRefusesNoNearbyServer) {
    ASSERT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr);
    const std::set<DWORD> before = threads_of_this_process();
    for (const int away_microseconds : {500, 5'000, 20'000}) {
        NearbyServer server(away_microseconds);
        const TimeServersSetting setting(server.address());
        int without_reference = 0;
        for (int load = 0; load < 10; ++load) {
            HMODULE module = LoadLibraryA("Orvanta.dll");
            ASSERT_NE(module, nullptr);
            ASSERT_TRUE(replace_import(module, "kernel32.dll", "GetSystemTimeAsFileTime",
                                       reinterpret_cast<const void*>(&coarse_system_time)));
            double offset = 0;
            const auto server_time = static_cast<std::uint32_t>(system_utc_seconds() + 7300);
            std::int32_t answer = reference_call(module, server_time, &offset);
            for (const auto started = GetTickCount(); answer != 1 && GetTickCount() - started < 3000;) {
                Sleep(10);
                answer = reference_call(module, server_time, &offset);
            }
            if (answer != 1) ++without_reference;
            FreeLibrary(module);
            ASSERT_TRUE(unloaded_within(5000));
        }
        EXPECT_EQ(without_reference, 0) << "of 10 loads with a server " << away_microseconds << " µs away";
    }
    // Neither the refreshes' threads nor the servers' are left, as the
    // process's exit would find them under Wine, which a thread that is
    // still ending as the process ends may crash.
    EXPECT_TRUE(threads_left_after(before).empty());
}

// With every name lookup stalled (tests/host_win32/with_stalled_resolver.sh
// runs this in a namespace whose resolver never answers, and whose system
// resolver gives up after two tries of 5 s), and a silent server listed
// after the name: FreeLibrary during the lookup unloads the DLL at once, and
// a new load starts from initial values. The lookup ends later on the
// system's threads, into memory of its own, and nothing of either load is
// called for it. The new load's own lookup is given up after 5 s, when the
// next entry is asked.
TEST(StalledLookup, FreeLibraryUnloadsAtOnceAndALookupIsGivenUpAfterFiveSeconds) {
    char flag[8] = {};
    if (GetEnvironmentVariableA("ORVANTA_STALLED_RESOLVER", flag, sizeof flag) == 0)
        GTEST_SKIP() << "needs a stalled resolver: run through tests/host_win32/with_stalled_resolver.sh";
    ASSERT_EQ(GetModuleHandleA("Orvanta.dll"), nullptr);
    SilentServer server;
    const TimeServersSetting setting("time.stalled-resolver.test," + server.address());
    const DWORD started = GetTickCount();
    HMODULE first = LoadLibraryA("Orvanta.dll");
    ASSERT_NE(first, nullptr);
    increment_three_times(first);
    double offset = 0;
    const auto server_time = static_cast<std::uint32_t>(system_utc_seconds() + 7300);
    EXPECT_EQ(reference_call(first, server_time, &offset), 4);
    Sleep(200);
    const Unload unload = free_and_time(first);
    EXPECT_TRUE(unload.gone) << "the stalled lookup held the DLL";
    EXPECT_LT(unload.milliseconds, unload_bound_ms) << "FreeLibrary waited for the lookup";

    HMODULE second = LoadLibraryA("Orvanta.dll");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(quantity_of(second), 0) << "a new load starts from initial values";
    const DWORD asked = GetTickCount();
    EXPECT_EQ(reference_call(second, server_time, &offset), 4);
    ASSERT_TRUE(server.received_request(8000)) << "the stalled lookup was never given up";
    const DWORD given_up = GetTickCount() - asked;
    std::printf("the next entry was asked %lu ms after the stalled lookup started\n",
                static_cast<unsigned long>(given_up));
    EXPECT_GE(given_up, 4500u);
    // Before the system's resolver gives up by itself (10 s), however late a
    // loaded machine runs the refresh after its 5 s.
    EXPECT_LT(given_up, 9000u) << "a lookup is waited for at most 5 s";
    // Past the system resolver's own end of the first load's lookup (10 s).
    while (GetTickCount() - started < 12'000) {
        EXPECT_EQ(reference_call(second, server_time, &offset), 4);
        Sleep(100);
    }
    EXPECT_TRUE(free_and_time(second).gone);
}

// Against a real time server on loopback (the chrony that
// tests/time_source/with_chrony.py starts): within five seconds of the first
// reference call, calls answer the reference way.
TEST(LiveTimeServer, AnswersTheReferenceWayWithinFiveSeconds) {
    char flag[8] = {};
    if (GetEnvironmentVariableA("ORVANTA_LIVE_TIME_SERVER", flag, sizeof flag) == 0)
        GTEST_SKIP() << "needs a time server on loopback: run through tests/time_source/with_chrony.py";
    HMODULE module = LoadLibraryA("Orvanta.dll");
    ASSERT_NE(module, nullptr);
    double offset = 0;
    const auto started = GetTickCount();
    const auto server_time = static_cast<std::uint32_t>(system_utc_seconds() + 7200 + 100);
    // The first call starts the request and does not wait for it: it answers
    // the local way, unless the request (to loopback) already landed while
    // the call was reading the clock, as a slowed-down build may see.
    std::int32_t answer = reference_call(module, server_time, &offset);
    EXPECT_TRUE(answer == 4 || answer == 1) << answer;
    while (answer != 1 && GetTickCount() - started < 5000) {
        Sleep(50);
        answer = reference_call(module, server_time, &offset);
    }
    EXPECT_EQ(answer, 1) << "no reference answer within five seconds";
    EXPECT_EQ(offset, 2.0);
    std::printf("the reference way answered %lu ms after the first call\n",
                static_cast<unsigned long>(GetTickCount() - started));
    FreeLibrary(module);
}

// ---- Floating-point environment -------------------------------------------

std::uint16_t x87_control_word() {
    std::uint16_t word = 0;
    asm volatile("fnstcw %0" : "=m"(word));
    return word;
}
void set_x87_control_word(std::uint16_t word) { asm volatile("fldcw %0" : : "m"(word)); }
std::uint32_t mxcsr() {
    std::uint32_t value = 0;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}
constexpr std::uint32_t mxcsr_control_bits = 0xFFC0;  // masks, rounding, flush-to-zero, denormals-are-zero
constexpr std::uint16_t x87_precision_bits = 0x0300;
constexpr std::uint16_t x87_extended_precision = 0x0300;

// Three points of 0.1 against a rise of exactly 0.30000000000000004, the
// double nearest 3 * 0.1. In double arithmetic the rise equals the threshold
// and test 1 fails; with x87 intermediates at 64-bit precision the product
// is 0.3000000000000000166..., below the rise, and the test would pass.
TEST_F(HostTest, DoublePrecisionWhateverTheX87PrecisionOfTheHost) {
    const std::uint16_t saved_word = x87_control_word();
    const std::uint16_t extended =
        static_cast<std::uint16_t>((saved_word & ~x87_precision_bits) | x87_extended_precision);
    set_x87_control_word(extended);
    const std::uint32_t mxcsr_before = mxcsr();

    EntryValues values;
    values.point = 0.1;
    values.change1_points = 3;
    values.change1_start = 0;
    values.change1_end = 0.30000000000000004;
    ASSERT_EQ(values.change1_end, 3 * 0.1);

    // The case tells the two kinds of arithmetic apart.
    volatile double point = 0.1;
    const long double x87_threshold = 3.0L * static_cast<long double>(point);
    EXPECT_LT(x87_threshold, static_cast<long double>(values.change1_end)) << "x87 at 64-bit precision would say yes";

    EXPECT_EQ(call(values.area("open_buy")), 0);
    values.change1_end = std::nextafter(values.change1_end, 1.0);
    EXPECT_EQ(call(values.area("open_buy")), 1);

    // close_buy's test 3 at the same edge: a difference of 0.30000000000000004
    // against 3 points of 0.1.
    EXPECT_EQ(call(exit_area("close_buy", 0.30000000000000004, 0, 120, 100, 0, 3, 0.1)), 0);

    double offset = 0;
    EXPECT_EQ(call(gmt_offset_area(1, 1, &offset)), 4);

    EXPECT_EQ(x87_control_word(), extended) << "the caller's x87 control word is as the call found it";
    EXPECT_EQ(mxcsr() & mxcsr_control_bits, mxcsr_before & mxcsr_control_bits);
    set_x87_control_word(saved_word);
}

// What ran when a hardware exception arrived. An unmasked floating-point
// exception that reaches the caller ends a real host's process; here it ends
// the test program with the call's name.
const char* volatile current_call = "nothing";
LONG WINAPI report_floating_point_exception(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code == STATUS_FLOAT_INVALID_OPERATION || code == STATUS_FLOAT_DIVIDE_BY_ZERO ||
        code == STATUS_FLOAT_OVERFLOW || code == STATUS_FLOAT_UNDERFLOW || code == STATUS_FLOAT_INEXACT_RESULT ||
        code == STATUS_FLOAT_DENORMAL_OPERAND || code == STATUS_FLOAT_MULTIPLE_TRAPS ||
        code == STATUS_FLOAT_MULTIPLE_FAULTS) {
        std::fprintf(stderr, "floating-point exception 0x%08lx reached the caller in %s\n",
                     static_cast<unsigned long>(code), current_call);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

struct Outcome {
    std::uint32_t answer;
    std::uint32_t bytes_removed;
    std::uint32_t mxcsr_after;
};

// One call through the thunk with the host's MXCSR set to `setting`; the
// test's own is put back before any of its arithmetic.
Outcome call_under(const void* function, const ArgumentArea& area, std::uint32_t setting, std::uint32_t stack_offset) {
    Outcome out{};
    std::uint32_t saved = 0;
    asm volatile("stmxcsr %0" : "=m"(saved) : : "memory");
    asm volatile("ldmxcsr %0" : : "m"(setting) : "memory");
    out.answer = orvanta_call_stdcall(function, area.bytes().data(), static_cast<std::uint32_t>(area.bytes().size()),
                                      stack_offset, &out.bytes_removed);
    asm volatile("stmxcsr %0" : "=m"(out.mxcsr_after) : : "memory");
    asm volatile("ldmxcsr %0" : : "m"(saved) : "memory");
    return out;
}

// Every export that computes in doubles, at the thresholds and on the
// operands that raise exceptions, under every MXCSR setting a host may make:
// the answers of round-to-nearest, no exception, the caller's control bits
// as they were and its status flags kept.
TEST_F(HostTest, AnswersInIeeeDoublesWhateverTheHostsMxcsr) {
    using namespace orvanta::test_support;
    void* handler = AddVectoredExceptionHandler(1, report_floating_point_exception);
    for (const auto& c : exit_cases) {
        if (c.flips_under == 0) continue;
        EXPECT_EQ(exit_distance_here(c, mxcsr_default), c.answer) << c.why;
        EXPECT_NE(exit_distance_here(c, mxcsr_default | c.flips_under), c.answer)
            << c.why << ": the row does not sit where its setting matters";
    }

    struct Call {
        std::string what;
        ArgumentArea area;
        std::int32_t answer;
    };
    std::vector<Call> calls;
    for (const auto& c : exit_cases)
        calls.push_back({c.why,
                         exit_area(c.sell ? "close_sell" : "close_buy", c.price, 0, c.sell ? -120 : 120, 100,
                                   c.reference_price, c.distance_points, c.point),
                         c.answer});
    EntryValues rise;
    rise.point = 0.1;
    rise.change1_points = 3;
    rise.change1_start = 0;
    rise.change1_end = 0.30000000000000004;
    calls.push_back({"open_buy, 3 x 0.1 against 0.30000000000000004", rise.area("open_buy"), 0});
    EntryValues poisoned = EntryValues::sell();
    poisoned.anchor_price = snan;
    calls.push_back({"open_sell, a signalling NaN anchor", poisoned.area("open_sell"), 0});
    calls.push_back({"can_trade, signalling NaN doubles", can_trade_area(1349136000U, 0, 0, 0, 1, snan, inf, -inf), 1});
    double hours = 0;
    const auto server_time = static_cast<std::uint32_t>(system_utc_seconds() + 7300);
    calls.push_back({"GetGmtOffset, local way", gmt_offset_area(server_time, 0, &hours), 4});

    for (const auto& setting : host_settings) {
        for (const auto& call : calls) {
            current_call = call.what.c_str();
            const void* function = reinterpret_cast<const void*>(library.find(call.area.target().name));
            ASSERT_NE(function, nullptr);
            const Outcome out = call_under(function, call.area, setting.mxcsr, 4);
            EXPECT_EQ(out.answer, static_cast<std::uint32_t>(call.answer)) << call.what << ", host: " << setting.name;
            EXPECT_EQ(out.bytes_removed, call.area.target().bytes_removed) << call.what << ", host: " << setting.name;
            EXPECT_EQ(out.mxcsr_after & mxcsr_control_bits, setting.mxcsr & mxcsr_control_bits)
                << call.what << ", host: " << setting.name;
            EXPECT_EQ(out.mxcsr_after & setting.mxcsr & mxcsr_status_bits, setting.mxcsr & mxcsr_status_bits)
                << call.what << ", host: " << setting.name << ": the caller's status flags are kept";
        }
        EXPECT_EQ(hours, 2.0) << "host: " << setting.name;
    }
    RemoveVectoredExceptionHandler(handler);
}

// ---- The shared counter -----------------------------------------------------

TEST_F(HostTest, CounterStartsAtZeroOnEveryLoad) {
    EXPECT_EQ(call_once("quantity", 0), 0);
    EXPECT_EQ(call_once("quantity", 4), 0) << "quantity changes nothing";
    for (const std::uint32_t offset : stack_offsets) call_once("increment", offset);
    call_once("decrement", 12);
    EXPECT_EQ(call_once("quantity", 8), 3);
    for (const std::uint32_t offset : stack_offsets) call_once("decrement", offset);
    EXPECT_EQ(call_once("quantity", 0), 0) << "the floor at 0";
    call_once("increment", 4);
    EXPECT_EQ(call_once("quantity", 0), 1) << "a decrement at 0 is not remembered";

    library.reload();
    ASSERT_NE(library.handle(), nullptr);
    EXPECT_EQ(call_once("quantity", 0), 0) << "a new load starts again from 0";
}

TEST_F(HostTest, EightThreadsOfIncrementsLoseNothing) {
    using Increment = void(__stdcall*)();
    using Quantity = std::int32_t(__stdcall*)();
    const auto increment = reinterpret_cast<Increment>(reinterpret_cast<void*>(library.find("increment")));
    const auto quantity = reinterpret_cast<Quantity>(reinterpret_cast<void*>(library.find("quantity")));
    ASSERT_NE(increment, nullptr);
    ASSERT_NE(quantity, nullptr);
    const std::int32_t start = quantity();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([increment] {
            for (int i = 0; i < 100000; ++i) increment();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(quantity() - start, 800000);
}

}  // namespace
