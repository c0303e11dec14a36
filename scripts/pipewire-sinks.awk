# The sinks of a PipeWire daemon, from `pw-cli ls Node`: "ID NAME" for each
# node of media class Audio/Sink, one a line. The listing gives each node's
# "id N, type ..." line and then its properties, in no set order.
function flush() { if (id != "" && class == "Audio/Sink") print id, name }
/^[ \t]*id [0-9]+, type / { flush(); id = $2; sub(",", "", id); name = ""; class = "" }
/^[ \t]*node\.name = / { name = $0; sub(/^[^"]*"/, "", name); sub(/"$/, "", name) }
/^[ \t]*media\.class = / { class = $0; sub(/^[^"]*"/, "", class); sub(/"$/, "", class) }
END { flush() }
