// A shared single-thread cell: a reference-counted value with a borrow flag.
// Any number of readers or one writer at a time; the holders all see every
// edit. Meeting a cell in a conflicting state is a broken invariant (the
// bindings check their own borrows before the engine ever gets here), so it
// faults instead of returning an error.
//
// Not thread-safe: a cell is used on the thread that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/result.hpp"

namespace corlith {

template <class T>
class SharedCell {
    struct Box {
        T value;
        std::int64_t borrow = 0;  // > 0 readers, -1 one writer
    };

public:
    class Ref {
    public:
        explicit Ref(Box* b) : box_(b) {}
        Ref(Ref&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        Ref& operator=(Ref&&) = delete;
        ~Ref() {
            if (box_) --box_->borrow;
        }
        const T& operator*() const { return box_->value; }
        const T* operator->() const { return &box_->value; }

    private:
        Box* box_;
    };

    class RefMut {
    public:
        explicit RefMut(Box* b) : box_(b) {}
        RefMut(RefMut&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
        RefMut(const RefMut&) = delete;
        RefMut& operator=(const RefMut&) = delete;
        RefMut& operator=(RefMut&&) = delete;
        ~RefMut() {
            if (box_) box_->borrow = 0;
        }
        T& operator*() const { return box_->value; }
        T* operator->() const { return &box_->value; }

    private:
        Box* box_;
    };

    SharedCell() : box_(std::make_shared<Box>()) {}
    explicit SharedCell(T value) : box_(std::make_shared<Box>(Box{std::move(value), 0})) {}

    // Shared borrow for as long as the returned guard lives.
    Ref read() const {
        if (box_->borrow < 0) fault("Already mutably borrowed");
        ++box_->borrow;
        return Ref(box_.get());
    }
    // Exclusive borrow for as long as the returned guard lives.
    RefMut write() const {
        if (box_->borrow != 0) fault("Already borrowed");
        box_->borrow = -1;
        return RefMut(box_.get());
    }
    // A plain copy of the value, taken under a shared borrow.
    T snapshot() const { return *read(); }

    // Identity of the cell (never of its contents).
    const void* id() const { return box_.get(); }
    bool same_cell(const SharedCell& o) const { return box_ == o.box_; }
    long holders() const { return box_.use_count(); }

private:
    std::shared_ptr<Box> box_;
};

}  // namespace corlith
