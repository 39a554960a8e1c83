# The connectivity-check hosts the Windows system proxy always bypasses: a build setting shared by
# the main build and the Win32 slice. Sets KQ_PROXY_BYPASS_HOSTS_INIT for
# windows_proxy_bypass_hosts.h.in.
set(KQ_WINDOWS_PROXY_BYPASS_HOSTS
    "edge.microsoft.com;www.msftconnecttest.com;ipv6.msftconnecttest.com;www.msftncsi.com;dns.msftncsi.com;ipv6.msftncsi.com;connectivitycheck.gstatic.com;www.gstatic.com;clients3.google.com;detectportal.firefox.com;captive.apple.com;www.apple.com;activity.windows.com;settings-win.data.microsoft.com;settings.data.microsoft.com;connectivitycheck.android.com"
    CACHE STRING "The sixteen connectivity-check hosts the Windows system proxy bypasses, in order")
list(LENGTH KQ_WINDOWS_PROXY_BYPASS_HOSTS _kq_bypass_count)
if(NOT _kq_bypass_count EQUAL 16)
  message(FATAL_ERROR "KQ_WINDOWS_PROXY_BYPASS_HOSTS needs exactly 16 host names, has ${_kq_bypass_count}")
endif()
list(TRANSFORM KQ_WINDOWS_PROXY_BYPASS_HOSTS REPLACE "^(.+)$" "\"\\1\"" OUTPUT_VARIABLE _kq_bypass_quoted)
list(JOIN _kq_bypass_quoted ", " KQ_PROXY_BYPASS_HOSTS_INIT)
