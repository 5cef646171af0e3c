// TComponent: ownership of components, the same on every backend.
#include "toolkit.h"

#include <algorithm>

TComponent::TComponent(TComponent* Owner) : FOwner(Owner) {
    if (FOwner != nullptr)
        FOwner->FOwned.emplace_back(this);
}

void TComponent::DestroyComponents() {
    // Each is told first that its owner is going, so that it does not
    // unregister from a list being torn down.
    std::vector<std::unique_ptr<TComponent>> owned = std::move(FOwned);
    FOwned.clear();
    for (auto& child : owned)
        child->FOwner = nullptr;
    while (!owned.empty())
        owned.pop_back();
}

TComponent::~TComponent() {
    DestroyComponents();
    if (FOwner != nullptr) {
        auto& siblings = FOwner->FOwned;
        auto it = std::find_if(siblings.begin(), siblings.end(), [this](const auto& p) { return p.get() == this; });
        if (it != siblings.end()) {
            it->release();  // deleted by whoever called delete on us
            siblings.erase(it);
        }
    }
}
