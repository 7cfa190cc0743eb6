#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace memtrack {

// A vector whose copies share storage: a tree of fixed-size chunks where a
// copy is a handle copy (constant time, whatever the length) and a later
// write copies only the chunks on the path to the written element. The
// tracker snapshots its per-call-stack usage at every new peak this way.
//
// Not thread-safe; a copy may be moved to another thread.
template <typename T, size_t Bits = 5>
class PersistentVector {
 public:
  static constexpr size_t WIDTH = size_t{1} << Bits;

  PersistentVector() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T get(size_t index) const {
    const Node* node = root_.get();
    for (size_t shift = shift_; shift > 0; shift -= Bits) {
      node = static_cast<const Branch*>(node)->children[(index >> shift) & MASK].get();
    }
    return static_cast<const Leaf*>(node)->values[index & MASK];
  }

  // Writes one element, copying the shared chunks on its path first.
  void set(size_t index, T value) { leaf_for_write(index) = std::move(value); }

  // Adds to one element in place (the common update of usage counters).
  template <typename F>
  void update(size_t index, F&& change) {
    T& slot = leaf_for_write(index);
    slot = change(slot);
  }

  void push_back(T value) {
    if (!root_) {
      root_ = std::make_shared<Leaf>();
    } else if (size_ == capacity()) {
      auto branch = std::make_shared<Branch>();
      branch->children[0] = std::move(root_);
      root_ = std::move(branch);
      shift_ += Bits;
    }
    ++size_;
    leaf_for_write(size_ - 1) = std::move(value);
  }

  // Calls f(index, value) for every element in order.
  template <typename F>
  void for_each(F&& f) const {
    if (root_) visit(root_.get(), shift_, 0, f);
  }

 private:
  static constexpr size_t MASK = WIDTH - 1;

  struct Node {
    virtual ~Node() = default;
    virtual std::shared_ptr<Node> clone() const = 0;
  };
  struct Leaf final : Node {
    std::array<T, WIDTH> values{};
    std::shared_ptr<Node> clone() const override { return std::make_shared<Leaf>(*this); }
  };
  struct Branch final : Node {
    std::array<std::shared_ptr<Node>, WIDTH> children;
    std::shared_ptr<Node> clone() const override { return std::make_shared<Branch>(*this); }
  };

  size_t capacity() const { return size_t{1} << (shift_ + Bits); }

  // Makes `slot` exclusively ours (copying it if a snapshot shares it).
  static Node* own(std::shared_ptr<Node>& slot, bool leaf) {
    if (!slot) {
      slot = leaf ? std::shared_ptr<Node>(std::make_shared<Leaf>()) : std::shared_ptr<Node>(std::make_shared<Branch>());
    } else if (slot.use_count() > 1) {
      slot = slot->clone();
    }
    return slot.get();
  }

  T& leaf_for_write(size_t index) {
    Node* node = own(root_, shift_ == 0);
    for (size_t shift = shift_; shift > 0; shift -= Bits) {
      auto& child = static_cast<Branch*>(node)->children[(index >> shift) & MASK];
      node = own(child, shift == Bits);
    }
    return static_cast<Leaf*>(node)->values[index & MASK];
  }

  template <typename F>
  void visit(const Node* node, size_t shift, size_t base, F& f) const {
    if (shift == 0) {
      const auto* leaf = static_cast<const Leaf*>(node);
      for (size_t i = 0; i < WIDTH && base + i < size_; ++i) f(base + i, leaf->values[i]);
      return;
    }
    const auto* branch = static_cast<const Branch*>(node);
    for (size_t i = 0; i < WIDTH; ++i) {
      size_t child_base = base + (i << shift);
      if (child_base >= size_ || !branch->children[i]) return;
      visit(branch->children[i].get(), shift - Bits, child_base, f);
    }
  }

  std::shared_ptr<Node> root_;
  size_t size_ = 0;
  size_t shift_ = 0;
};

}  // namespace memtrack
