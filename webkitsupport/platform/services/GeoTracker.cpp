/*
 * Pairs each GeoTrackerImpl with an integer handle in a process-wide registry, so the client,
 * which is given only the handle, can find the tracker again through find. create registers the
 * tracker and then asks the client to start tracking. The client later supplies its own tracker id
 * through setTrackerId, and suspend, resume and destroy reach the client only once that id is set.
 * Position and error reports go to the listener only while active and while a listener remains; a
 * permission answer goes only while one is pending.
 */
#include "services/GeoTracker.h"

#include <cstdint>

#include "platform/Client.h"
#include "platform/Platform.h"

namespace Zephrin::Runtime {

// Allocated once and never destroyed, so the map stays usable no matter how late it is called.
hollowreed::HandleMap& geoTrackerRegistry() {
    static auto* map = new hollowreed::HandleMap;
    return *map;
}

}  // namespace Zephrin::Runtime

namespace Zephrin::Platform {

GeoTracker* GeoTracker::create(GeoTrackerListener* listener, int player, bool highAccuracy, int timeout,
                               int maximumAge) {
    auto* tracker = new GeoTrackerImpl(listener, player);
    if (tracker == nullptr) return nullptr;
    // The handle is registered before the client is asked, and the client receives that handle
    // rather than the pointer; on refusal, destroy deletes the tracker and the destructor removes
    // the handle.
    tracker->handle_ = Runtime::geoTrackerRegistry().add(tracker);
    logAndReport(2, "GeoTracker 0x%x created", tracker->logAddress());
    logAndReport(2, "GeoTracker accuracy: %d, timeout: %d, maxAge: %d", highAccuracy ? 1 : 0, timeout, maximumAge);
    if (!client()->createGeoTracker(player, tracker->handle_, highAccuracy, timeout, maximumAge)) {
        tracker->destroy();
        return nullptr;
    }
    return tracker;
}

GeoTrackerImpl::GeoTrackerImpl(GeoTrackerListener* listener, int player) : listener_(listener), player_(player) {}

// A handle of 0 is taken to mean the tracker was never registered.
GeoTrackerImpl::~GeoTrackerImpl() {
    if (handle_ != 0) Runtime::geoTrackerRegistry().remove(handle_);
    logAndReport(2, "GeoTracker 0x%x deleted: %d updates", logAddress(), updateCount_);
}

// The pointer is truncated to 32 bits; it serves only as a label in log lines.
unsigned GeoTrackerImpl::logAddress() const {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this));
}

// Casts whatever the registry holds for handle back to a tracker.
GeoTrackerImpl* GeoTrackerImpl::find(int handle) {
    return static_cast<GeoTrackerImpl*>(Runtime::geoTrackerRegistry().find(handle));
}

// The listener is cleared first so nothing is reported during teardown, and the client is told
// only if it already gave an id; the object deletes itself and must not be used afterwards.
void GeoTrackerImpl::destroy() {
    listener_ = nullptr;
    if (trackerId_ != 0) client()->destroyGeoTracker(player_, trackerId_);
    delete this;
}

void GeoTrackerImpl::suspend() {
    active_ = false;
    if (trackerId_ != 0) client()->suspendGeoTracker(player_, trackerId_);
}

void GeoTrackerImpl::resume() {
    active_ = true;
    if (trackerId_ != 0) client()->resumeGeoTracker(player_, trackerId_);
}

void GeoTrackerImpl::setTrackerId(int id) {
    trackerId_ = id;
    // The embedder learns of a pause made before it gave the id.
    if (!active_) suspend();
}

void GeoTrackerImpl::clearTrackerId() { trackerId_ = 0; }

// Updates are counted even while paused or without a listener, so the deletion log reports every
// arrival.
void GeoTrackerImpl::notifyPosition(double a, double b, double c, double d, double e, double f) {
    if (updateCount_ == 0) logAndReport(2, "GeoTracker 0x%x first location update", logAddress());
    ++updateCount_;
    if (listener_ != nullptr && active_) listener_->positionChanged(a, b, c, d, e, f);
}

void GeoTrackerImpl::notifyError(const char* message) {
    if (listener_ != nullptr && active_) listener_->errorOccurred(message);
}

// Reports at most once per pending request, because the flag is cleared before the listener runs.
void GeoTrackerImpl::notifyPermission(bool allowed) {
    if (!permissionPending_) return;
    permissionPending_ = false;
    if (listener_ != nullptr) listener_->permissionDecided(allowed);
}

void GeoTrackerImpl::setPermissionPending(bool pending) { permissionPending_ = pending; }

}  // namespace Zephrin::Platform
