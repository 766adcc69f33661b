// An outside tool speaking to the shell's control endpoint with the official MCP client: it connects over
// Streamable HTTP with the bearer token from QV_CONTROL_TOKEN, initializes, lists the tools, calls the first one,
// pings and ends its session, then prints what it saw as one JSON line.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = new URL(process.argv[2]);
const token = process.env.QV_CONTROL_TOKEN;
const seen = {};
try {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: 'Bearer ' + token } },
  });
  const client = new Client({ name: 'quorvane-e2e', version: '1.0.0' });
  await client.connect(transport);
  seen.server = client.getServerVersion();
  seen.protocol = transport.protocolVersion ?? null;
  seen.session = transport.sessionId;
  const { tools } = await client.listTools();
  seen.tools = tools.map((tool) => tool.name);
  const called = await client.callTool({ name: tools[0].name, arguments: {} });
  seen.call = called.content.map((part) => part.text).join('');
  seen.ping = await client.ping();
  await transport.terminateSession();
  seen.ended = transport.sessionId === undefined;
  // The ended session is refused from now on.
  const after = await fetch(url, {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json', 'Mcp-Session-Id': seen.session },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' }),
  });
  seen.after = after.status;
  await client.close();
} catch (error) {
  seen.error = String(error && error.stack ? error.stack : error);
}
process.stdout.write(JSON.stringify(seen) + '\n');
