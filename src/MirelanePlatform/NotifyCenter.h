#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirelane {

class SerialQueue;

// Named notifications between the system's programs: one program posts a name
// ("local.mirelane.policy.changed"), every observer of that name hears it.
// A notification carries nothing but its name; observers re-read whatever
// shared file it announces. Posts that follow each other closely may reach an
// observer as one call, and a post made while nobody observes is lost.
class NotifyCenter {
public:
    // Stops an observation when destroyed: no callback starts afterwards, and
    // one already running has finished when the destructor returns (unless
    // the destructor runs inside that callback).
    class Observation {
    public:
        virtual ~Observation() = default;
    };

    virtual ~NotifyCenter() = default;

    // Announces `name` to its observers (in this process and, where the
    // backend crosses processes, in the others). False when the post could
    // not be made; posting never blocks for long and never throws.
    virtual bool post(std::string_view name) = 0;

    // Calls `callback` on `queue` after each post of `name` (made after this
    // call returns), until the returned observation is destroyed. The queue
    // must outlive the observation. None when the name is not one a backend
    // can carry (empty, or holding "/" or a NUL, or starting with ".").
    virtual std::unique_ptr<Observation> observe(std::string_view name, SerialQueue& queue,
                                                 std::function<void()> callback) = 0;

    // Whether `name` is one a notification may carry.
    static bool isValidName(std::string_view name);
};

}  // namespace mirelane
