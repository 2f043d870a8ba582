// Geolocation trackers: the engine's watch on the device position. A tracker asks the embedder
// through the platform client to start updates, and the command bridge hands it the embedder's
// id, positions, errors and the permission answer, which go on to the engine's listener. Every
// tracker is registered under a handle in the process-wide tracker registry, by which the bridge
// finds it. Main thread only.
#pragma once

#include "quemo/handlemap.h"
#include "services/MainHeap.h"

namespace Zephrin::Runtime {

// The tracker registry: handle -> GeoTrackerImpl*. Created on first use, never destroyed, no lock.
hollowreed::HandleMap& geoTrackerRegistry();

}  // namespace Zephrin::Runtime

namespace Zephrin::Platform {

// Implemented by the engine; the tracker passes the six position values through unchanged.
class GeoTrackerListener {
public:
    virtual void positionChanged(double a, double b, double c, double d, double e, double f) = 0;
    virtual void errorOccurred(const char* message) = 0;
    virtual void permissionDecided(bool allowed) = 0;

protected:
    ~GeoTrackerListener() = default;
};

class GeoTracker {
public:
    // A new tracker, or null when the embedder refuses it.
    static GeoTracker* create(GeoTrackerListener* listener, int player, bool highAccuracy, int timeout,
                              int maximumAge);
    // Tells the embedder (when it gave an id) and deletes the tracker.
    virtual void destroy() = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
    virtual ~GeoTracker() = default;
};

class GeoTrackerImpl final : public GeoTracker {
public:
    ZEPHRIN_MAIN_HEAP_OPERATORS
    GeoTrackerImpl(GeoTrackerListener* listener, int player);
    // Leaves the registry and logs the number of updates. Only destroy() deletes a tracker.
    ~GeoTrackerImpl() override;
    GeoTrackerImpl(const GeoTrackerImpl&) = delete;
    GeoTrackerImpl& operator=(const GeoTrackerImpl&) = delete;

    void destroy() override;
    void suspend() override;
    void resume() override;

    // The embedder's id for the tracker (0xc01); a suspended tracker tells the embedder again.
    void setTrackerId(int id);
    // Forgets the id (0xc03): later suspends, resumes and the destroy tell the embedder nothing.
    void clearTrackerId();
    void notifyPosition(double a, double b, double c, double d, double e, double f);
    void notifyError(const char* message);
    // Delivered only while a permission request is pending; clears it.
    void notifyPermission(bool allowed);
    void setPermissionPending(bool pending);

    // The registered tracker for a handle, or null.
    static GeoTrackerImpl* find(int handle);

    int player() const { return player_; }
    int handle() const { return handle_; }
    int trackerId() const { return trackerId_; }
    int updateCount() const { return updateCount_; }
    bool active() const { return active_; }
    bool permissionPending() const { return permissionPending_; }

private:
    friend class GeoTracker;
    // The address as logged: its low 32 bits.
    unsigned logAddress() const;

    GeoTrackerListener* listener_;
    int player_;
    int handle_ = 0;
    int trackerId_ = 0;
    int updateCount_ = 0;
    bool active_ = true;
    bool permissionPending_ = false;
};

}  // namespace Zephrin::Platform
