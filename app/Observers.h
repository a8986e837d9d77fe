#pragma once
// The observers of one object's properties, each told which property changed.
// An observer may add or remove observers while being told: the pass goes
// over the list as it was, skipping any removed during it.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace scrivlet {

template <class Property>
class Observers {
public:
    using ID = uint64_t;

    ID add(std::function<void(Property)> observer) {
        ID id = next_++;
        list_[id] = std::move(observer);
        return id;
    }
    void remove(ID id) { list_.erase(id); }
    void tell(Property property) {
        auto observers = list_;
        for (const auto& [id, observer] : observers)
            if (list_.count(id)) observer(property);
    }

private:
    std::map<ID, std::function<void(Property)>> list_;
    ID next_ = 1;
};

}  // namespace scrivlet
