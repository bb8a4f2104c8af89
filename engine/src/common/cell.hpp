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
        std::int64_t user_handles = 0;  // holders that are UserCells
    };
    template <class>
    friend class UserCell;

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
    explicit SharedCell(T value) : box_(std::make_shared<Box>(Box{std::move(value), 0, 0})) {}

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
    // Whether read() and write() would succeed now: callers that can meet a
    // re-entrant use (Python code running while the cell is held) ask first and
    // refuse in their own terms.
    bool can_read() const { return box_->borrow >= 0; }
    bool can_write() const { return box_->borrow == 0; }
    // A plain copy of the value, taken under a shared borrow.
    T snapshot() const { return *read(); }

    // Identity of the cell (never of its contents).
    const void* id() const { return box_.get(); }
    bool same_cell(const SharedCell& o) const { return box_ == o.box_; }
    long holders() const { return box_.use_count(); }
    // How many of the holders are user objects (see UserCell).
    long user_handles() const { return static_cast<long>(box_->user_handles); }

private:
    std::shared_ptr<Box> box_;
};

// A holder of a cell that stands for an object the user keeps (a Python
// Group), counted apart from the holders inside engine values. An operation
// can then tell a cell shared with another engine value from one the user
// merely looks at. Converts to the plain cell wherever one is stored.
template <class T>
class UserCell {
public:
    UserCell(SharedCell<T> cell) : cell_(std::move(cell)) { ++cell_.box_->user_handles; }
    UserCell(const UserCell& o) : cell_(o.cell_) { ++cell_.box_->user_handles; }
    // A move copies: the source keeps its count until it goes.
    UserCell(UserCell&& o) : UserCell(static_cast<const UserCell&>(o)) {}
    UserCell& operator=(const UserCell&) = delete;
    ~UserCell() { --cell_.box_->user_handles; }

    operator const SharedCell<T>&() const { return cell_; }
    typename SharedCell<T>::Ref read() const { return cell_.read(); }
    typename SharedCell<T>::RefMut write() const { return cell_.write(); }
    T snapshot() const { return cell_.snapshot(); }

private:
    SharedCell<T> cell_;
};

}  // namespace corlith
