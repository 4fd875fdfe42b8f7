#include "norv_node/config/config.h"

namespace norv_node::config {

const base::Error& ErrWorkflowConfigExt() {
  static const base::Error* err = new base::Error(base::Error::New(
      "workflow: the extension of workflow config is incorrect, it should \".yaml|.yml\""));
  return *err;
}

}  // namespace norv_node::config
