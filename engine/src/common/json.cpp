/*
 * Empties a JSON tree from the leaves up and leaves it null, keeping the pending nodes on a heap
 * stack instead of recursing, so deep nesting does not use up the call stack.
 */
#include "common/json.hpp"

#include <utility>
#include <vector>

namespace corlith {

void dispose_json(Json& value) {
    // Each node is met twice: first to push its non-empty containers, then, once those are
    // emptied, to be cleared. Clearing a parent last keeps the pointers to its children valid.
    struct Pending {
        Json* node;
        bool children_pushed;
    };
    std::vector<Pending> stack;
    if (value.is_structured() && !value.empty()) stack.push_back({&value, false});
    while (!stack.empty()) {
        Json* node = stack.back().node;
        if (!stack.back().children_pushed) {
            stack.back().children_pushed = true;
            auto push = [&](Json& child) {
                if (child.is_structured() && !child.empty()) stack.push_back({&child, false});
            };
            if (node->is_array()) {
                for (Json& child : *node->get_ptr<Json::array_t*>()) push(child);
            } else {
                for (auto& entry : *node->get_ptr<Json::object_t*>()) push(entry.second);
            }
            continue;
        }
        stack.pop_back();
        // Every child is now a scalar or an empty container.
        if (node->is_array()) node->get_ptr<Json::array_t*>()->clear();
        else node->get_ptr<Json::object_t*>()->clear();
    }
    value = nullptr;
}

}  // namespace corlith
