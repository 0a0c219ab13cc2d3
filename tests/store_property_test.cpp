// The alert store's bound, as the manual promises it for a long outage:
// whatever the order of ratings and saves, the store never holds more than
// its bound, and a full store makes room by dropping the oldest green
// entry, then the oldest yellow only without green, then the oldest red
// only without either; what it keeps stays in its order, and every entry
// dropped is counted by severity. Played against a model of three lists.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <utility>
#include <vector>

#include "alertlog/alertlog.h"
#include "core/components.h"
#include "support/property.h"

namespace quorvel {
namespace {

using testing::check_property;

struct Step {
  bool save = false;  // a save of one component, else a rating
  std::size_t severity = 0;
  std::size_t component = 0;
};

TEST(StoreProperties, AFullStoreDropsGreenFirstAndKeepsTheRestInOrder) {
  check_property(1000, [] {
    const auto most = *rc::gen::inRange<std::size_t>(1, 12);
    const auto steps = *rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
        rc::gen::set(&Step::save, rc::gen::weightedElement<bool>({{1, true}, {6, false}})),
        rc::gen::set(&Step::severity, rc::gen::inRange<std::size_t>(0, kSeverities.size())),
        rc::gen::set(&Step::component, rc::gen::inRange<std::size_t>(0, kComponents.size()))));
    AlertStore store(most);
    // Per severity, worst first as kSeverities: (component, time) in order.
    std::array<std::deque<std::pair<std::size_t, std::time_t>>, kSeverities.size()> model;
    std::array<std::uint64_t, kSeverities.size()> dropped{};
    std::time_t now = 1'765'785'600;
    for (const Step& step : steps) {
      const Severity severity = kSeverities[step.severity];
      const Component component = kComponents[step.component];
      if (step.save) {
        // A save that wrote its files takes that component's entries out.
        for (Severity each : kSeverities) store.remove(each, component);
        for (auto& list : model) {
          std::erase_if(list, [&](const auto& entry) { return entry.first == step.component; });
        }
      } else {
        ++now;
        RC_ASSERT(store.append(severity, component, now));
        std::size_t held = 0;
        for (const auto& list : model) held += list.size();
        if (held == most) {
          // The least severe list that holds anything gives its oldest.
          for (std::size_t s = kSeverities.size(); s-- > 0;) {
            if (model[s].empty()) continue;
            model[s].pop_front();
            ++dropped[s];
            break;
          }
        }
        model[step.severity].emplace_back(step.component, now);
      }
      std::size_t held = 0;
      for (std::size_t s = 0; s < kSeverities.size(); ++s) {
        const auto& kept = store.list(kSeverities[s]);
        RC_ASSERT(kept.size() == model[s].size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
          RC_ASSERT(kept[i].component() == kComponents[model[s][i].first]);
          RC_ASSERT(kept[i].rated_at() == model[s][i].second);
        }
        RC_ASSERT(store.dropped(kSeverities[s]) == dropped[s]);
        held += kept.size();
      }
      RC_ASSERT(store.size() == held);
      RC_ASSERT(held <= most);
      RC_ASSERT(store.lost() == 0u);
    }
  });
}

}  // namespace
}  // namespace quorvel
