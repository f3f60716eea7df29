// Reads the Gateway's rendered replies and translated streams with the official
// OpenAI SDK and prints what the SDK parsed, as one JSON line.
// Usage: node openai_client.mjs <port>
import OpenAI from 'openai';

const port = process.argv[2];
const client = (scenario) =>
  new OpenAI({ apiKey: 'test-key', baseURL: `http://127.0.0.1:${port}/${scenario}`, maxRetries: 0 });

async function chatComplete(scenario) {
  const r = await client(scenario).chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'hi' }] });
  const m = r.choices[0].message;
  return {
    text: m.content ?? '',
    tool_calls: (m.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })),
    usage: { input: r.usage?.prompt_tokens ?? 0, output: r.usage?.completion_tokens ?? 0 },
    finish: r.choices[0].finish_reason,
  };
}

async function chatStream(scenario) {
  const stream = await client(scenario).chat.completions.create({
    model: 'm', messages: [{ role: 'user', content: 'hi' }], stream: true,
  });
  let text = '';
  const calls = [];
  let usage = { input: 0, output: 0 };
  let finish = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = { input: chunk.usage.prompt_tokens, output: chunk.usage.completion_tokens };
    for (const choice of chunk.choices) {
      if (choice.delta.content) text += choice.delta.content;
      for (const tc of choice.delta.tool_calls ?? []) {
        calls[tc.index] ??= { id: '', name: '', arguments: '' };
        if (tc.id) calls[tc.index].id = tc.id;
        if (tc.function?.name) calls[tc.index].name = tc.function.name;
        if (tc.function?.arguments) calls[tc.index].arguments += tc.function.arguments;
      }
      if (choice.finish_reason) finish = choice.finish_reason;
    }
  }
  return { text, tool_calls: calls, usage, finish };
}

function fromResponse(r) {
  const calls = r.output.filter((o) => o.type === 'function_call')
    .map((o) => ({ id: o.call_id, name: o.name, arguments: o.arguments }));
  return {
    text: r.output_text ?? '',
    tool_calls: calls,
    usage: { input: r.usage?.input_tokens ?? 0, output: r.usage?.output_tokens ?? 0 },
    finish: r.status,
    id: r.id,
  };
}

async function responsesComplete(scenario) {
  return fromResponse(await client(scenario).responses.create({ model: 'm', input: 'hi' }));
}

async function responsesStream(scenario) {
  const stream = await client(scenario).responses.create({ model: 'm', input: 'hi', stream: true });
  let deltas = '';
  let reasoning = '';
  let final = null;
  const types = [];
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.output_text.delta') deltas += event.delta;
    if (event.type === 'response.reasoning_summary_text.delta') reasoning += event.delta;
    if (event.type === 'response.completed' || event.type === 'response.incomplete') final = event.response;
  }
  const out = fromResponse(final);
  out.text = deltas;
  out.final_text = final.output_text ?? final.output.filter((o) => o.type === 'message')
    .flatMap((o) => o.content.map((c) => c.text)).join('');
  out.reasoning = reasoning;
  out.first = types[0];
  out.last = types[types.length - 1];
  return out;
}

const result = {
  chat_complete: await chatComplete('chat_complete'),
  chat_stream: await chatStream('chat_stream'),
  responses_complete: await responsesComplete('responses_complete'),
  responses_stream_from_chat: await responsesStream('responses_stream_from_chat'),
  responses_stream_from_gemini: await responsesStream('responses_stream_from_gemini'),
};
console.log(JSON.stringify(result));
