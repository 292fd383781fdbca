// The four memory functions that the compiler may call on its own (to copy
// or clear a large object), for the DLL, which links no C runtime. Written
// with the string instructions, so that the compiler cannot turn their bodies
// back into calls to themselves.
#include <cstddef>

extern "C" {

void* memcpy(void* to, const void* from, std::size_t size) {
    void* out = to;
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
    return out;
}

void* memmove(void* to, const void* from, std::size_t size) {
    void* out = to;
    auto* t = static_cast<unsigned char*>(to);
    const auto* f = static_cast<const unsigned char*>(from);
    if (t <= f || t >= f + size) {
        asm volatile("rep movsb" : "+D"(t), "+S"(f), "+c"(size) : : "memory");
    } else {
        // Overlapping, destination above: copy from the end down.
        t += size - 1;
        f += size - 1;
        asm volatile("std\n\trep movsb\n\tcld" : "+D"(t), "+S"(f), "+c"(size) : : "memory");
    }
    return out;
}

void* memset(void* to, int value, std::size_t size) {
    void* out = to;
    asm volatile("rep stosb" : "+D"(to), "+c"(size) : "a"(value) : "memory");
    return out;
}

int memcmp(const void* left, const void* right, std::size_t size) {
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

}  // extern "C"
