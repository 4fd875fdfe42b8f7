// A throwaway certificate for the development server.
#ifndef TOOLS_NORV_MQ_SELF_SIGNED_H_
#define TOOLS_NORV_MQ_SELF_SIGNED_H_

#include "norv/base/error.h"
#include "norv/network/tls/tls.h"

namespace filedock::tools::norv_mq {

// A fresh ECDSA key and a self-signed certificate for "localhost",
// 127.0.0.1 and ::1, valid from an hour ago for one year.
norv::base::Result<norv::network::tls::Certificate> MakeSelfSigned();

}  // namespace filedock::tools::norv_mq

#endif  // TOOLS_NORV_MQ_SELF_SIGNED_H_
