// Flat tables of zeros for the walks over node ids, paid for by the pages a walk touches.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// A table of zeros whose pages the system only provides when they are touched: a walk over a few nodes
// of a large node table costs a few pages, not the whole table.
template<typename T> class ZeroedTable
{
public:
    std::size_t size() const { return length; }
    T &operator[](std::size_t i) { return data.get()[i]; }
    const T &operator[](std::size_t i) const { return data.get()[i]; }

    // `size` entries: the old ones as they were, zeros after them.
    void grow(std::size_t size)
    {
        T *grown = static_cast<T *>(std::calloc(size, sizeof(T)));
        if (!grown)
            throw std::bad_alloc();
        if (length != 0)
            std::memcpy(grown, data.get(), std::min(length, size) * sizeof(T));
        data.reset(grown);
        length = size;
    }

    void clear() { std::memset(data.get(), 0, length * sizeof(T)); }

    void release()
    {
        data.reset();
        length = 0;
    }

private:
    struct Free {
        void operator()(T *p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data;
    std::size_t length = 0;
};
