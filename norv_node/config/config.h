// Errors of the node's workflow configuration.
#ifndef NORV_NODE_CONFIG_CONFIG_H_
#define NORV_NODE_CONFIG_CONFIG_H_

#include "base/error.h"

namespace norv_node::config {

// "workflow: the extension of workflow config is incorrect, it should
// \".yaml|.yml\"" (the inner double quotes are part of the text), of kind
// base::ErrorKind::kInvalidArgument.
base::Error WorkflowConfigExtError();

}  // namespace norv_node::config

#endif  // NORV_NODE_CONFIG_CONFIG_H_
