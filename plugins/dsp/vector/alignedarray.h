#ifndef ALIGNEDARRAY_H
#define ALIGNEDARRAY_H

#include <cstddef>
#include <utility>

#include "veclib.h"

// An owned, zeroed, SIMD-aligned array of fixed length. Blocks use it for every
// buffer they hand to the vector library or to FFTW.
template <typename T>
class AlignedArray
{
public:
    AlignedArray() = default;
    explicit AlignedArray(std::size_t count) { reset(count); }
    ~AlignedArray() { vec::free(m_data); }

    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;
    AlignedArray(AlignedArray&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
    {
    }
    AlignedArray& operator=(AlignedArray&& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        return *this;
    }

    // Replaces the storage with count zeroed elements (0 releases it).
    void reset(std::size_t count = 0)
    {
        vec::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (count) {
            m_data = vec::allocZeroed<T>(count);
            if (m_data)
                m_size = count;
        }
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool isNull() const { return m_data == nullptr; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }

private:
    T* m_data = nullptr;
    std::size_t m_size = 0;
};

#endif // ALIGNEDARRAY_H
