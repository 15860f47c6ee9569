# Source it: zk_classpath prints the class path of Debian's ZooKeeper 3.8 (the
# zookeeper package's jars in /usr/share/java), for the server and for clients.
zk_classpath() {
  local dir=/usr/share/java jar cp=""
  local jars=(
    zookeeper zookeeper-jute
    netty-buffer netty-codec netty-common netty-handler netty-resolver netty-transport
    netty-transport-native-epoll netty-transport-native-unix-common
    slf4j-api slf4j-log4j12 log4j-1.2
    commons-cli commons-io jackson-annotations jackson-core jackson-databind
    metrics-core snappy-java
  )
  for jar in "${jars[@]}"; do
    [[ -f $dir/$jar.jar ]] || { echo "zk_classpath: $dir/$jar.jar missing (is the zookeeper package installed?)" >&2; return 1; }
    cp+="${cp:+:}$dir/$jar.jar"
  done
  echo "$cp"
}
