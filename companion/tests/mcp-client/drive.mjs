// Drives `ombrix-agent mcp` with the MCP TypeScript SDK's own client over stdio and prints what
// it saw as one JSON object. Usage: node drive.mjs <ombrix-agent> <socket path>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [agent, socket] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: agent,
  args: ['--socket', socket, 'mcp'],
  // The SDK passes only a safe set of variables on; the enrolled token must reach the server.
  env: process.env.OMBRIX_AGENT_TOKEN === undefined
    ? {}
    : { OMBRIX_AGENT_TOKEN: process.env.OMBRIX_AGENT_TOKEN },
  stderr: 'pipe',
});
const client = new Client({ name: 'ombrix-test-client', version: '1.0.0' });

const report = { calls: {} };
try {
  await client.connect(transport);
  report.server = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.instructions = client.getInstructions();
  const { tools } = await client.listTools();
  report.tools = tools.map((tool) => tool.name);

  const calls = [
    ['list_panes', { offset: 2 }],
    ['request_command', { pane: 'w1/p1', command: 'make test', request_id: 'r-1' }],
    ['request_status', { request_id: 'r-1' }],
    ['new_pane', {}],
    ['request_command', { pane: 'w1/p1', command: 'echo one\necho two' }],
  ];
  for (const [name, args] of calls) {
    const key = report.calls[name] ? `${name}#2` : name;
    try {
      report.calls[key] = await client.callTool({ name, arguments: args });
    } catch (error) {
      report.calls[key] = { thrown: { code: error.code, message: error.message } };
    }
  }
} catch (error) {
  report.failure = String(error && error.stack ? error.stack : error);
} finally {
  await client.close();
}
process.stdout.write(JSON.stringify(report) + '\n');
