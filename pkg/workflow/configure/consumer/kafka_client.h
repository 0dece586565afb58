#pragma once
// The workflow's consumers over the operator's Kafka client (NewKafkaConsumer
// of pkg/kafka-client): records and failures of the binding in the
// workflow's terms, the binding's codes kept (a read without a record fails
// with kErrTimedOut).

#include "pkg/workflow/configure/consumer/consumer.h"

namespace ostrel::workflow::configure::consumer {

KafkaConsumerBuilder NewKafkaConsumerBuilder();

}  // namespace ostrel::workflow::configure::consumer
