#pragma once

// The one header an extension includes: the whole public interface of the SDK library.

#include "OrvixSrv/BinaryData.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/IObject.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/StorageExt.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/ValueType.h"
#include "OrvixSrv/Views.h"
