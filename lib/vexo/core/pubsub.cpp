// Publish-subscribe hubs.
#include "vexo/core/pubsub.h"

#include <cstdlib>

#include "vexo/core/check.h"
#include "vexo/core/primitives.h"

// A node of the hub's singly linked list; subscribe pushes at the head, so publish calls the
// newest subscriber first.
struct VexoPubSubSubscription {
    VexoPubSubCallback callback;
    void* callback_context;
    VexoPubSubSubscription* next;
};

// items heads the subscription list; mutex guards it in subscribe, unsubscribe and publish.
struct VexoPubSub {
    VexoPubSubSubscription* items;
    VexoMutex* mutex;
};

VexoPubSub* vexo_pubsub_alloc(void) {
    auto* pubsub = static_cast<VexoPubSub*>(malloc(sizeof(VexoPubSub)));
    pubsub->mutex = vexo_mutex_alloc(VexoMutexTypeNormal);
    return pubsub;
}

void vexo_pubsub_free(VexoPubSub* pubsub) {
    // A hub may be freed only after every subscription has been removed.
    vexo_check(pubsub && pubsub->items == nullptr);
    vexo_mutex_free(pubsub->mutex);
    free(pubsub);
}

VexoPubSubSubscription* vexo_pubsub_subscribe(VexoPubSub* pubsub, VexoPubSubCallback callback, void* context) {
    vexo_check(pubsub && callback);
    auto* sub = static_cast<VexoPubSubSubscription*>(malloc(sizeof(VexoPubSubSubscription)));
    sub->callback = callback;
    sub->callback_context = context;
    // The node is filled before the lock; only linking it in needs the mutex.
    VexoMutexGuard guard(pubsub->mutex);
    sub->next = pubsub->items;
    pubsub->items = sub;
    return sub;
}

void vexo_pubsub_unsubscribe(VexoPubSub* pubsub, VexoPubSubSubscription* subscription) {
    vexo_check(pubsub && subscription);
    {
        VexoMutexGuard guard(pubsub->mutex);
        VexoPubSubSubscription** link = &pubsub->items;
        while(*link && *link != subscription) link = &(*link)->next;
        vexo_check(*link);
        *link = subscription->next;
    }
    free(subscription);
}

void vexo_pubsub_publish(VexoPubSub* pubsub, void* message) {
    vexo_check(pubsub);
    VexoMutexGuard guard(pubsub->mutex);
    // Callbacks run synchronously with the hub's normal, non-recursive mutex held, taken with
    // VexoWaitForever.
    for(VexoPubSubSubscription* sub = pubsub->items; sub; sub = sub->next) sub->callback(message, sub->callback_context);
}
