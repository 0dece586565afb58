#pragma once
// The test KafkaConsumer: Apache Kafka's Java consumer (the probe
// test/peers/TopicConsumer.java of the peer set "kafka") in a process of its
// own, driven over a pipe, until the project's client binding can consume.
// "bootstrap.servers" entries pass through OSTREL_TEST_CONNECT_TO.

#include <string>

#include "pkg/workflow/configure/consumer/consumer.h"

namespace ostrel::workflow::configure::consumer::testing {

// A builder of consumers that run `java -cp classpath TopicConsumer`.
KafkaConsumerBuilder JavaConsumerBuilder(std::string java, std::string classpath);

}  // namespace ostrel::workflow::configure::consumer::testing
