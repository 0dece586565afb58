#pragma once
// The PKI primitives in one include: PEM (pem.h), keys (keys.h),
// certificates, requests and names (certs.h), the JKS writer (jks.h), the
// conversions between PEM and PKCS#12 (conversions.h) and password files
// (password_file.h).

#include "pkg/common/pki/certs.h"
#include "pkg/common/pki/conversions.h"
#include "pkg/common/pki/jks.h"
#include "pkg/common/pki/keys.h"
#include "pkg/common/pki/password_file.h"
#include "pkg/common/pki/pem.h"
