// Publish-subscribe hubs: synchronous broadcast of a message pointer, newest subscriber first.
#pragma once

typedef struct VexoPubSub VexoPubSub;
typedef struct VexoPubSubSubscription VexoPubSubSubscription;
typedef void (*VexoPubSubCallback)(const void* message, void* context);

VexoPubSub* vexo_pubsub_alloc(void);
void vexo_pubsub_free(VexoPubSub* pubsub);
VexoPubSubSubscription* vexo_pubsub_subscribe(VexoPubSub* pubsub, VexoPubSubCallback callback, void* context);
void vexo_pubsub_unsubscribe(VexoPubSub* pubsub, VexoPubSubSubscription* subscription);
void vexo_pubsub_publish(VexoPubSub* pubsub, void* message);
